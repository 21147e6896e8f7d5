// The window shell's own pages: the splash page through the private scheme,
// and the setup step only once that page is on screen.

#include <gtest/gtest.h>

#include "gui/harness.hpp"
#include "support/test_process.hpp"

namespace {

using bvtest::gui::eval_js;

TEST(ShellLayer, ServesSplashAndRunsSetupOnceItIsShown) {
  webshell::BuildContext context = bvtest::gui::test_context();
  webshell::Builder builder;
  int setups = 0;
  builder.set_setup([&](webshell::AppHandle& app) {
    bvtest::gui::CloseWindowsOnExit closer;
    ++setups;
    EXPECT_EQ(bvtest::gui::current_url(), "brimvale://localhost/splash.html");
    EXPECT_EQ(eval_js("return document.readyState;"), "complete");
    EXPECT_EQ(eval_js("return document.title;"), "Brimvale — startet…");
    EXPECT_NE(app.window("main"), nullptr);
    EXPECT_EQ(app.window("other"), nullptr);

    const std::string original = bvtest::read_file(std::string(BV_SOURCE_DIR) + "/dist/splash.html");
    // The document exactly as the scheme served it.
    auto served = bvtest::gui::main_resource();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->mime_type, "text/html");
    EXPECT_EQ(served->bytes, original);

    for (const char* path : {"/missing.html", "/", "/SPLASH.HTML", "/splash.html/x"}) {
      ASSERT_TRUE(bvtest::gui::load_and_wait(std::string("brimvale://localhost") + path)) << path;
      auto missing = bvtest::gui::main_resource();
      ASSERT_TRUE(missing.has_value()) << path;
      EXPECT_EQ(missing->status, 404) << path;
    }
  });
  ASSERT_TRUE(builder.run(context).ok());
  EXPECT_EQ(setups, 1);
}

}  // namespace
