// The real program with a real backend under X: the window ends on the
// backend's page, and every way of ending the program ends the backend too.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_process.hpp"
#include "update/update_commands.hpp"

namespace {

using bvtest::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bvtest::TestProcess;

// Path to the X11 probe helper, fixed at build time; every window query below runs it as one
// command line made of a verb (wait, info or close) and its arguments.
const std::string kProbe = BV_X11_PROBE;

std::string wait_window(const std::string& title, int seconds) {
  // The probe prints the id of the window with this title, waiting up to the given seconds.
  // Trailing newlines are stripped so the id can be pasted into later probe commands, and the
  // tests treat an empty id as no window found.
  std::string id = bvtest::run_capture(kProbe + " wait '" + title + "' " + std::to_string(seconds));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

std::string window_title(const std::string& id) {
  std::istringstream lines(bvtest::run_capture(kProbe + " info " + id));
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 can only match at the start, so this is a prefix test, and 6 is the
    // length of "title=". A probe answer without such a line gives an empty title.
    if (line.rfind("title=", 0) == 0) return line.substr(6);
  }
  return {};
}

// The backends the program started: its children running app.main:app.
std::vector<pid_t> backend_children(pid_t shell) {
  std::vector<pid_t> found;
  // Scans every process on the machine, not just the shell's, and keeps the ones whose parent is
  // the shell and whose command line names the backend app.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries that are not all digits (self, sys and the like) are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = bvtest::read_file(entry.path() / "stat");
    // The command name in stat sits in parentheses and may itself contain spaces or ')', so the
    // last ')' marks its end. For "812 (python3) S 77 ..." the text after ") " is "S 77 ...",
    // which reads state S and parent 77.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    // cmdline holds the arguments separated by NUL bytes; a plain substring search still finds the
    // app module anywhere in it.
    if (parent == shell && bvtest::read_file(entry.path() / "cmdline").find("app.main:app") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Under a bare Xvfb (no window manager) a WM_DELETE_WINDOW sent in the first
// moments is now and then never seen by GTK; a window manager would deliver
// the user's next click, so ask again if needed.
std::optional<bvtest::ExitStatus> close_and_wait(TestProcess& program, const std::string& id) {
  std::optional<bvtest::ExitStatus> status;
  // At most three close requests, each followed by up to 7 seconds of waiting, so a program that
  // never ends costs about 21 seconds. Returns the first exit status seen, or nothing.
  for (int attempt = 0; attempt < 3 && !status; ++attempt) {
    bvtest::run_capture(kProbe + " close " + id);
    status = program.wait_for(7s);
  }
  return status;
}

// Signal 0 checks only whether the pid exists. A zombie still exists, so this is true only once
// the process has ended and been reaped; any other failure, such as EPERM, counts as not gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string shell_versions_of_visits(const std::string& database) {
  if (!fs::exists(database)) return {};
  // Prints the shell_version of every row in visits on one line, separated by spaces and ended by
  // a newline. So "version\n" means exactly one visit with that version. A missing database gives
  // an empty string, and Python errors are discarded.
  return bvtest::run_capture(
      "/usr/bin/python3 -c 'import sqlite3, sys; print(*(r[0] for r in sqlite3.connect(sys.argv[1])"
      ".execute(\"SELECT shell_version FROM visits\")))' '" +
      database + "' 2>/dev/null");
}

TEST(BackendProgram, ShowsTheBackendPageAndTheCloseRequestEndsTheBackend) {
  bvtest::TempDir home;
  const std::string data_dir = home / "data";
  // The third argument lists variables removed from the inherited environment, so the shell sees
  // only the temporary HOME and data directory set here.
  TestProcess program({BV_EXECUTABLE},
                      {{"HOME", home.path()},
                       {"BV_PYTHON", "/usr/bin/python3"},
                       {"BV_BACKEND_DIR", std::string(BV_SOURCE_DIR) + "/backend"},
                       {"BV_DATA_DIR", data_dir},
                       {"BV_LOG", "info"},
                       {"PYTHONDONTWRITEBYTECODE", "1"}},
                      {"XDG_DATA_HOME", "BV_UPDATE_CREDENTIAL"});
  // The ready line on stderr is the signal that the backend started; on failure the whole stderr
  // is printed to show why.
  ASSERT_TRUE(program.wait_for_stderr("Backend bereit", 40s)) << program.stderr_text();
  const auto backends = backend_children(program.pid());
  // Exactly one backend child must exist, so backends[0] below is the only one to check.
  ASSERT_EQ(backends.size(), 1u);

  // The start page asks the shell for its build and records the visit:
  // the backend's page is loaded in the shell's window, bridge included.
  const std::string version(bv::update::CURRENT_VERSION);
  const std::string database = data_dir + "/brimvale.sqlite3";
  // Polls for up to 20 seconds, because the page records the visit some time after the backend
  // reports ready.
  EXPECT_TRUE(eventually([&] { return shell_versions_of_visits(database) == version + "\n"; }, 20s))
      << shell_versions_of_visits(database) << program.stderr_text();
  const std::string id = wait_window("Brimvale", 10);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(window_title(id), "Brimvale");

  const auto status = close_and_wait(program, id);
  ASSERT_TRUE(status.has_value()) << "program did not end after WM_DELETE_WINDOW";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The shell logs this line when it stops its backend, so its presence shows the shutdown went
  // through the shell's own path.
  EXPECT_NE(program.stderr_text().find("Beende Backend-Prozess"), std::string::npos) << program.stderr_text();
  EXPECT_TRUE(gone(backends[0]));
  // Written before the answer, so the SIGKILL did not lose it.
  EXPECT_EQ(shell_versions_of_visits(database), version + "\n");
}

// Runs the same check once for each signal listed in the instantiation below.
class BackendProgramSignal : public testing::TestWithParam<int> {};

TEST_P(BackendProgramSignal, LeavesNoBackendBehind) {
  const int signal_number = GetParam();
  bvtest::TempDir home;
  // Uses the health fixture backend instead of the real one. BVTEST_READY_AFTER is set to 0, which
  // the fixture reads before it reports ready.
  TestProcess program({BV_EXECUTABLE},
                      {{"HOME", home.path()},
                       {"BV_PYTHON", "/usr/bin/python3"},
                       {"BV_BACKEND_DIR", std::string(BV_FIXTURES_DIR) + "/backends/health"},
                       {"BV_DATA_DIR", home / "data"},
                       {"BVTEST_READY_AFTER", "0"},
                       {"BV_LOG", "info"},
                       {"PYTHONDONTWRITEBYTECODE", "1"}},
                      {"XDG_DATA_HOME"});
  ASSERT_TRUE(program.wait_for_stderr("Backend bereit", 40s)) << program.stderr_text();
  const auto backends = backend_children(program.pid());
  ASSERT_EQ(backends.size(), 1u);

  program.signal(signal_number);
  const auto status = program.wait_for(20s);
  ASSERT_TRUE(status.has_value()) << "program did not end after signal " << signal_number;
  if (signal_number == SIGKILL) {
    // Nothing of the shell ran: the kernel's parent-death signal ended the
    // backend, and whoever inherited it reaps it in its own time.
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !bvtest::process_alive(backends[0]); }, 5s)) << "backend outlived the program";
  } else {
    EXPECT_TRUE(gone(backends[0])) << "backend not killed and reaped by the program";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(program.stderr_text().find("Beende Backend-Prozess"), std::string::npos) << program.stderr_text();
  }
}

// sigabbrev_np gives the name without the SIG prefix, so the cases are named TERM, INT, HUP and
// KILL.
INSTANTIATE_TEST_SUITE_P(Signals, BackendProgramSignal, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The parameter chooses whether BV_LOG=info is set or BV_LOG is removed, covering the default log
// level.
class BackendProgramNoInterpreter : public testing::TestWithParam<bool> {};

TEST_P(BackendProgramNoInterpreter, ShowsTheErrorAndClosesWithoutKilling) {
  const bool info_logging = GetParam();
  bvtest::TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path()}};
  // With no interpreter configured and no data directory variables, the shell must fall back to
  // its defaults.
  std::vector<std::string> unset{"BV_PYTHON", "XDG_DATA_HOME", "BV_DATA_DIR"};
  if (info_logging) {
    env["BV_LOG"] = "info";
  } else {
    unset.push_back("BV_LOG");
  }
  // The test needs this interpreter path to be absent on the machine running it, and stops here
  // otherwise.
  ASSERT_FALSE(fs::exists("/home/zorvik/.venvs/brimvale/bin/python"));
  TestProcess program({BV_EXECUTABLE}, env, unset);
  // Matches the whole error line, including the trailing newline, so any change to the wording
  // fails the test.
  ASSERT_TRUE(
      program.wait_for_stderr("Backend-Start fehlgeschlagen: Kein Python-Venv gefunden. Erstelle: python3 -m "
                              "venv ~/.venvs/brimvale && source ~/.venvs/brimvale/bin/activate && pip "
                              "install -e <repo>/backend\n",
                              40s))
      << program.stderr_text();
  const std::string id = wait_window("Brimvale", 10);
  ASSERT_FALSE(id.empty());
  // The window must appear even though no backend child was started.
  EXPECT_TRUE(backend_children(program.pid()).empty());

  const auto status = close_and_wait(program, id);
  ASSERT_TRUE(status.has_value()) << "program did not end after WM_DELETE_WINDOW";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string err = program.stderr_text();
  // Neither a start nor a stop of a backend may be logged when none was ever started.
  EXPECT_EQ(err.find("Beende Backend-Prozess"), std::string::npos) << err;
  EXPECT_EQ(err.find("Starte Backend"), std::string::npos) << err;
  if (!info_logging) {
    // Without BV_LOG, no line at INFO level may appear.
    EXPECT_EQ(err.find(" INFO "), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(home / ".local/share/brimvale"));  // WebKit keeps its own files below HOME
}

INSTANTIATE_TEST_SUITE_P(Logging, BackendProgramNoInterpreter, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // The cases are named InfoLogging for true and DefaultLogging for
                           // false.
                           return std::string(info.param ? "InfoLogging" : "DefaultLogging");
                         });

}  // namespace
