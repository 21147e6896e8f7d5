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
    // Before anything else runs the event loop: this is what the user sees
    // while the setup step holds the UI thread. It must be the painted
    // splash (dark page, green spinner arc), not an empty window.
    auto shot = bvtest::gui::screenshot_main_window();
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->at(5, 5), (std::array<int, 3>{0x0f, 0x14, 0x19}));
    EXPECT_EQ(shot->at(shot->width - 5, shot->height - 5), (std::array<int, 3>{0x0f, 0x14, 0x19}));
    bool spinner_seen = false;
    for (int y = shot->height / 2 - 80; y < shot->height / 2 + 10 && !spinner_seen; ++y) {
      for (int x = shot->width / 2 - 40; x < shot->width / 2 + 40 && !spinner_seen; ++x) {
        const auto p = shot->at(x, y);
        spinner_seen = p[1] > 170 && p[0] < 130 && p[2] < 170;
      }
    }
    EXPECT_TRUE(spinner_seen) << "no green spinner arc in the middle of the window";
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
