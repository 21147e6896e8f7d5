// The real program under X: the main window's settings, the close request
// and the fatal stop.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/test_process.hpp"

namespace {

using namespace std::chrono_literals;
using bvtest::TestProcess;

std::map<std::string, std::string> window_info(const std::string& id) {
  std::map<std::string, std::string> info;
  std::istringstream lines(bvtest::run_capture(std::string(BV_X11_PROBE) + " info " + id));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return info;
}

std::string wait_window(const std::string& title, int seconds) {
  std::string id = bvtest::run_capture(std::string(BV_X11_PROBE) + " wait '" + title + "' " + std::to_string(seconds));
  while (!id.empty() && (id.back() == '\n')) id.pop_back();
  return id;
}

TEST(MainWindow, OpensWithItsSettingsAndEndsOnCloseRequest) {
  bvtest::TempDir home;
  // No interpreter anywhere: the program keeps its window and shows an error.
  TestProcess program({BV_EXECUTABLE}, {{"HOME", home.path()}, {"BV_PYTHON", home / "missing-python"}},
                      {"XDG_DATA_HOME", "BV_LOG"});
  const std::string id = wait_window("Brimvale", 30);
  ASSERT_FALSE(id.empty()) << program.stderr_text();
  auto info = window_info(id);
  EXPECT_EQ(info["title"], "Brimvale");
  EXPECT_EQ(info["width"], "1400");
  EXPECT_EQ(info["height"], "900");
  EXPECT_EQ(info["min_width"], "1024");
  EXPECT_EQ(info["min_height"], "700");
  EXPECT_EQ(info["position_hint"], "0");
  EXPECT_EQ(info["res_name"], "brimvale-desktop");
  EXPECT_EQ(info["res_class"], "brimvale-desktop");

  // Under a bare Xvfb (no window manager) a WM_DELETE_WINDOW sent in the
  // first moments is now and then never seen by GTK; a window manager would
  // simply deliver the user's next click, so ask again if needed.
  std::optional<bvtest::ExitStatus> status;
  for (int attempt = 0; attempt < 3 && !status; ++attempt) {
    bvtest::run_capture(std::string(BV_X11_PROBE) + " close " + id);
    status = program.wait_for(5s);
  }
  ASSERT_TRUE(status.has_value()) << "program did not end after WM_DELETE_WINDOW";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST(MainWindow, PortSearchFailureAbortsBeforeAnyWindow) {
  TestProcess program({BV_EXECUTABLE}, {{"LD_PRELOAD", BV_BIND_FAIL_SHIM}, {"BV_PYTHON", "/nonexistent"}});
  auto status = program.wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGABRT);
  const std::string err = program.stderr_text();
  EXPECT_NE(err.find("kein freier Port verfuegbar: Address already in use (os error 98)"), std::string::npos) << err;
  EXPECT_NE(err.find("port.cpp:"), std::string::npos) << err;
  EXPECT_EQ(bvtest::run_capture(std::string(BV_X11_PROBE) + " count Brimvale"), "0\n");
}

}  // namespace
