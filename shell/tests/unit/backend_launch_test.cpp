// Starting the backend, waiting for it and handing the window over: the
// readiness loop on a fake clock, real uvicorn with small fixture backends,
// and what the child process receives.

#include "app/backend_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/backend_location.hpp"
#include "app/backend_process.hpp"
#include "app/error_page.hpp"
#include "app/port.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_process.hpp"

// This is needed to walk the test process's own environment in own_environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bv::app::ReadinessWait;
using bv::app::start_backend;
using std::chrono::milliseconds;

// BV_FIXTURES_DIR is a string literal joined at compile time. record-python serves as the
// interpreter wherever only what the child receives matters.
const std::string kBackends = BV_FIXTURES_DIR "/backends";
const std::string kHealthBackend = kBackends + "/health";
const std::string kRecordPython = kBackends + "/record-python";
// start_backend returns this message when the deadline passes, whether the backend answered with
// the wrong status or never answered.
const std::string kTimeout = "Backend antwortet nicht (Timeout)";

// Signal 0 only tests existence, and only ESRCH counts as gone. An exited but unreaped child is
// therefore still present, which BackendThatExitedIsStillReapedAtClose relies on.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
// This is true only when the process has no children at all. WNOHANG keeps it from blocking on a
// running child. An exited child would be reaped by this call, and the call would return false.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The condition is checked before the deadline, so false comes only after a failed check at or
// past the limit. Polling is every 10 ms.
bool wait_until(const std::function<bool()>& done, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// These are the arguments expected after the interpreter; the port is the one passed to
// start_backend.
std::vector<std::string> uvicorn_args(std::uint16_t port) {
  return {"-m", "uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", std::to_string(port), "--no-access-log"};
}

// The environment of one launch: interpreter, backend directory and a fresh
// data directory, plus whatever a test adds.
class LaunchEnv {
 public:
  // temp is declared before env, so its paths exist when this body reads them. The record path is
  // where the tests later look for what the child saw.
  LaunchEnv(const std::optional<std::string>& python, const std::string& backend_dir) {
    env.set("BV_PYTHON", python).set("BV_BACKEND_DIR", backend_dir).set("BV_DATA_DIR", data_dir());
    env.set("BVTEST_RECORD", record_path());
    env.set("PYTHONDONTWRITEBYTECODE", "1");  // no __pycache__ in the source tree
  }
  std::string data_dir() const { return temp / "data"; }
  std::string record_path() const { return temp / "record.json"; }
  // This parses the file; call it only after wait_for_record has returned true.
  bv::Json record() const { return bv::Json::parse(bvtest::read_file(record_path())); }
  bool wait_for_record() const {
    // The child writes its record on its own after start_backend has returned, hence the wait of
    // up to 10 s.
    return wait_until([&] { return fs::exists(record_path()); }, 10s);
  }
  pid_t backend_pid() const {
    const std::string text = bvtest::read_file(data_dir() + "/pid");
    // An empty pid file gives -1. Text that is not a number makes std::stoi throw.
    return text.empty() ? -1 : std::stoi(text);
  }

  bvtest::TempDir temp;
  bvtest::ScopedEnv env;
};

// ---------------------------------------------------------------- readiness loop on a fake clock

struct Timeline {
  // The clock starts at the epoch, so elapsed() is the time since the start.
  std::chrono::steady_clock::time_point now{};
  std::vector<milliseconds> probes;  // when each request went out, from the start
  std::vector<milliseconds> pauses;
  std::vector<std::string> urls;
  std::vector<milliseconds> timeouts;

  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now.time_since_epoch()); }
};

// answers: the status of request n (nothing: no response); each request
// takes request_time on the fake clock.
ReadinessWait fake_wait(Timeline& timeline, std::function<std::optional<long>(size_t)> answers,
                        milliseconds request_time = 0ms) {
  // All three hooks capture timeline by reference, so the Timeline must outlive the returned
  // ReadinessWait.
  ReadinessWait wait;
  wait.now = [&timeline] { return timeline.now; };
  wait.sleep = [&timeline](milliseconds pause) {
    timeline.pauses.push_back(pause);
    timeline.now += pause;
  };
  // The send time, URL and timeout are recorded before the clock advances by request_time, so
  // probes holds send times, not finish times.
  wait.probe = [&timeline, answers, request_time](std::string_view url, milliseconds timeout) {
    timeline.probes.push_back(timeline.elapsed());
    timeline.urls.emplace_back(url);
    timeline.timeouts.push_back(timeout);
    // n is zero-based.
    const auto answer = answers(timeline.probes.size() - 1);
    timeline.now += request_time;
    return answer;
  };
  return wait;
}

// The real loop pauses 200 ms and stops at 15000 ms. For 503 throughout, probes go out at 0, 200,
// …, 14800 ms, giving 75 probes; the pause after the last one reaches 15000 ms. When every request
// hangs, each round takes 500 + 200 ms, so probes go out at 0, 700, …, 14700 ms, giving 22 probes,
// and the run ends at 14700 + 500 + 200 = 15400 ms.
TEST(StartBackend, ReadinessLoopFollowsTheClock) {
  const std::uint16_t port = 4321;
  const struct {
    const char* name;
    std::function<std::optional<long>(size_t)> answers;
    milliseconds request_time;
    bool ready;
    size_t probes;
    milliseconds last_probe;
    milliseconds returned_at;
  } cases[] = {
      {"200 at once: no pause", [](size_t) { return 200L; }, 0ms, true, 1, 0ms, 0ms},
      {"refused, 503, 204, then 200",
       [](size_t n) {
         // .at throws on a fifth request, so an extra probe fails the row.
         return std::vector<std::optional<long>>{std::nullopt, 503L, 204L, 200L}.at(n);
       },
       0ms, true, 4, 600ms, 600ms},
      {"503 until the deadline", [](size_t) { return 503L; }, 0ms, false, 75, 14800ms, 15000ms},
      {"every request hangs for its limit", [](size_t) { return std::optional<long>(); }, 500ms, false, 22, 14700ms,
       15400ms},
  };
  for (const auto& row : cases) {
    // A real record-python child is spawned even though the wait is fake.
    LaunchEnv launch(kRecordPython, kBackends);
    Timeline timeline;
    auto backend = start_backend(port, fake_wait(timeline, row.answers, row.request_time));
    EXPECT_EQ(backend.ok(), row.ready) << row.name;
    if (!backend.ok()) {
      EXPECT_EQ(backend.error(), kTimeout) << row.name;
    }
    EXPECT_EQ(timeline.probes.size(), row.probes) << row.name;
    if (!timeline.probes.empty()) {
      EXPECT_EQ(timeline.probes.front(), 0ms) << row.name;
      EXPECT_EQ(timeline.probes.back(), row.last_probe) << row.name;
      EXPECT_LT(timeline.probes.back(), 15000ms) << row.name;
    }
    EXPECT_EQ(timeline.elapsed(), row.returned_at) << row.name;
    // A ready backend pauses only between probes, giving probes - 1 pauses. A timed-out one also
    // pauses after its last probe; for example, 75 probes give 75 pauses.
    EXPECT_EQ(timeline.pauses, std::vector<milliseconds>(row.ready ? row.probes - 1 : row.probes, 200ms)) << row.name;
    for (size_t i = 0; i < timeline.urls.size(); ++i) {
      EXPECT_EQ(timeline.urls[i], "http://127.0.0.1:4321/api/health") << row.name;
      EXPECT_EQ(timeline.timeouts[i], 500ms) << row.name;
    }
    // A ready row must kill its child here, or no_children would see it.
    if (backend.ok()) backend->kill_and_reap();
    // A backend that missed the deadline has been killed and reaped.
    EXPECT_TRUE(no_children()) << row.name;
  }
}

// ---------------------------------------------------------------- real uvicorn

TEST(StartBackend, ReadyBackendIsLoggedAndKeepsServingOnItsPort) {
  bvtest::LogCapture log;
  LaunchEnv launch("/usr/bin/python3", kHealthBackend);
  launch.env.set("BVTEST_READY_AFTER", "0");
  const std::uint16_t port = bv::app::find_free_port();

  auto backend = start_backend(port);
  ASSERT_TRUE(backend.ok()) << backend.error();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{fmt::format("Starte Backend: /usr/bin/python3 (port {})", port),
                                                   "Backend bereit"}));
  EXPECT_EQ(log.records().back().target, "brimvale_desktop_lib");
  // The pid the fixture wrote itself equals the handle's pid, so the handle refers to the
  // interpreter process and not to an intermediate one.
  EXPECT_EQ(backend->pid(), launch.backend_pid());
  // The backend still answers after start_backend has returned.
  EXPECT_EQ(bv::http::probe_status(fmt::format("http://127.0.0.1:{}/api/health", port), 500ms), 200);

  const pid_t pid = backend->pid();
  backend->kill_and_reap();
  // kill_and_reap also waits for the child, so not even a zombie remains.
  EXPECT_TRUE(gone(pid));
}

TEST(StartBackend, NoticesReadinessWithinOnePause) {
  bvtest::LogCapture log;
  LaunchEnv launch("/usr/bin/python3", kHealthBackend);
  // The fixture becomes ready only after a delay, so several probes fail first.
  launch.env.set("BVTEST_READY_AFTER", "1.5");
  const std::uint16_t port = bv::app::find_free_port();

  auto backend = start_backend(port);
  ASSERT_TRUE(backend.ok()) << backend.error();
  const auto ready_log = log.find("Backend bereit");
  ASSERT_TRUE(ready_log.has_value());
  // The fixture wrote the moment it turns ready on CLOCK_MONOTONIC, the
  // clock steady_clock reads too.
  const double ready_at = std::stod(bvtest::read_file(launch.data_dir() + "/ready_at"));
  const double logged_at = std::chrono::duration<double>(ready_log->at.time_since_epoch()).count();
  EXPECT_GE(logged_at - ready_at, 0.0);
  // One 200 ms pause plus slack for a probe bounds how late readiness may be noticed.
  EXPECT_LT(logged_at - ready_at, 0.250) << "noticed " << logged_at - ready_at << " s after it became ready";
  backend->kill_and_reap();
}

TEST(StartBackend, MissedDeadlineKillsAndReapsTheBackend) {
  bvtest::TempDir empty_dir;
  const struct {
    const char* name;
    std::string backend_dir;
    bool writes_pid;
  } cases[] = {
      {"answers 503 throughout", kHealthBackend, true},
      {"exits at once (no app package)", empty_dir.path(), false},
  };
  for (const auto& row : cases) {
    bvtest::LogCapture log;
    LaunchEnv launch("/usr/bin/python3", row.backend_dir);
    launch.env.set("BVTEST_READY_AFTER", "never");
    ReadinessWait wait;
    // Only the deadline is shortened; the real clock, sleep and HTTP probe are used.
    wait.deadline = 2s;
    const auto started = std::chrono::steady_clock::now();
    auto backend = start_backend(bv::app::find_free_port(), wait);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(backend.ok()) << row.name;
    EXPECT_EQ(backend.error(), kTimeout) << row.name;
    EXPECT_GE(took, 2s) << row.name;
    // The bound is the deadline, plus one 500 ms probe timeout and one 200 ms pause that may be
    // under way when it passes, plus 300 ms slack.
    EXPECT_LT(took, 2s + 700ms + 300ms) << row.name;
    EXPECT_EQ(log.find("Backend bereit"), std::nullopt) << row.name;
    // A backend that exits at once never writes a pid file, so for it only no_children can be
    // checked.
    if (row.writes_pid) {
      const pid_t pid = launch.backend_pid();
      ASSERT_GT(pid, 0) << row.name;
      EXPECT_TRUE(gone(pid)) << row.name;
    }
    // Even a child that exited on its own must have been reaped.
    EXPECT_TRUE(no_children()) << row.name;
  }
}

// ---------------------------------------------------------------- failures before the wait

TEST(StartBackend, StartFailuresGiveTheirMessage) {
  bvtest::TempDir temp;
  bvtest::write_file(temp / "not-executable", "#!/bin/sh\n");
  const struct {
    const char* name;
    std::optional<std::string> python;
    std::string backend_dir;
    std::string expected;
  } cases[] = {
      {"interpreter missing", "/nonexistent", kHealthBackend,
       "Backend-Start fehlgeschlagen: No such file or directory (os error 2)"},
      {"backend directory missing", "/usr/bin/python3", temp / "no-backend",
       "Backend-Start fehlgeschlagen: No such file or directory (os error 2)"},
      {"interpreter not executable", temp / "not-executable", kHealthBackend,
       "Backend-Start fehlgeschlagen: Permission denied (os error 13)"},
  };
  for (const auto& row : cases) {
    bvtest::LogCapture log;
    LaunchEnv launch(row.python, row.backend_dir);
    // No process ever listens here, so a fixed port is enough.
    const std::uint16_t port = 4321;
    auto backend = start_backend(port);
    ASSERT_FALSE(backend.ok()) << row.name;
    EXPECT_EQ(backend.error(), row.expected) << row.name;
    // The start line is logged before spawning, so it appears even when the spawn fails.
    EXPECT_EQ(log.texts(), std::vector<std::string>{fmt::format("Starte Backend: {} (port 4321)", *row.python)})
        << row.name;
    // The data directory is created before the spawn attempt, unlike the case without an
    // interpreter below.
    EXPECT_TRUE(fs::is_directory(launch.data_dir())) << row.name;
    EXPECT_TRUE(no_children()) << row.name;
  }
}

TEST(StartBackend, NoInterpreterCreatesNothing) {
  bvtest::LogCapture log;
  bvtest::TempDir home;
  bvtest::ScopedEnv env;
  // With no interpreter variable, no XDG_DATA_HOME and an empty HOME, find_python finds nothing.
  // start_backend must then return the venv hint before logging or creating anything.
  env.unset("BV_PYTHON").unset("XDG_DATA_HOME").unset("BV_DATA_DIR").set("HOME", home.path());
  // This guards the fixed built-in candidate; if it existed, it would be found and the row would
  // not hold.
  ASSERT_FALSE(fs::exists("/home/zorvik/.venvs/brimvale/bin/python"));

  auto backend = start_backend(4321);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error(),
            "Kein Python-Venv gefunden. Erstelle: python3 -m venv ~/.venvs/brimvale && source "
            "~/.venvs/brimvale/bin/activate && pip install -e <repo>/backend");
  EXPECT_TRUE(log.texts().empty());
  // This is where resolve_data_dir would create its directory below HOME.
  EXPECT_FALSE(fs::exists(home / ".local"));
}

// ---------------------------------------------------------------- what the child receives

using StringMap = std::map<std::string, std::string>;

// Each entry is split at its first '=', so values may contain '='; entries without '=' are
// skipped.
StringMap own_environment() {
  StringMap env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

// This reads the descriptor's target from /proc, as the child reports its own.
std::string fd_target(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

TEST(StartBackend, ChildGetsExactArgumentsDirectoryEnvironmentAndStreams) {
  // The directory name contains a space, so the cwd check shows the path reaches the child without
  // being split.
  LaunchEnv launch(kRecordPython, "");
  const std::string backend_dir = launch.temp / "backend dir";
  fs::create_directory(backend_dir);
  launch.env.set("BV_BACKEND_DIR", backend_dir)
      .set("BV_UPDATE_CREDENTIAL", "secret")
      .set("PYTHONUNBUFFERED", "0")
      .set("BVTEST_EMPTY", "");
  // A stray inheritable descriptor must not reach the backend.
  const int stray = ::open("/dev/null", O_RDONLY);
  const std::uint16_t port = bv::app::find_free_port();
  Timeline timeline;

  // stray is open while the child is spawned and is closed only afterwards.
  auto backend = start_backend(port, fake_wait(timeline, [](size_t) { return 200L; }));
  ::close(stray);
  ASSERT_TRUE(backend.ok()) << backend.error();
  ASSERT_TRUE(launch.wait_for_record());
  const bv::Json record = launch.record();

  EXPECT_EQ(record["executed"], kRecordPython);
  EXPECT_EQ(record["args"].get<std::vector<std::string>>(), uvicorn_args(port));
  EXPECT_EQ(record["cwd"], backend_dir);

  // The expected environment is the test's own one, which already holds the LaunchEnv settings.
  // BV_UPDATE_CREDENTIAL is removed and PYTHONUNBUFFERED is forced to 1; the empty BVTEST_EMPTY
  // passes through unchanged.
  auto expected_env = own_environment();
  expected_env.erase("BV_UPDATE_CREDENTIAL");
  expected_env["BV_DATA_DIR"] = launch.data_dir();
  expected_env["PYTHONUNBUFFERED"] = "1";
  EXPECT_EQ(record["env"].get<StringMap>(), expected_env);

  // stdin is shared with the test, and stdout and stderr go to /dev/null. No other descriptor may
  // appear, stray included.
  const StringMap expected_fds{{"0", fd_target(0)}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  EXPECT_EQ(record["fds"].get<StringMap>(), expected_fds);
  backend->kill_and_reap();
}

// A bare name is searched on PATH, skipping the nonexistent entry. A path with a slash is executed
// as given from the backend directory, and the record shows it unresolved.
TEST(StartBackend, InterpreterLookup) {
  const struct {
    const char* name;
    std::string python;
    std::string path_variable;
    std::string expected_executed;
  } cases[] = {
      {"name without a slash is looked up on PATH", "record-python", "/nonexistent:" + kBackends + ":/usr/bin",
       kBackends + "/record-python"},
      {"relative path starts from the backend directory", "./bin/python", "/usr/bin", "./bin/python"},
  };
  for (const auto& row : cases) {
    LaunchEnv launch(row.python, "");
    const std::string backend_dir = launch.temp / "backend";
    fs::create_directories(backend_dir + "/bin");
    // The relative ./bin/python only resolves because the cwd is this backend directory.
    fs::create_symlink(kRecordPython, backend_dir + "/bin/python");
    launch.env.set("BV_BACKEND_DIR", backend_dir).set("PATH", row.path_variable);
    Timeline timeline;
    auto backend = start_backend(4321, fake_wait(timeline, [](size_t) { return 200L; }));
    ASSERT_TRUE(backend.ok()) << row.name << ": " << backend.error();
    ASSERT_TRUE(launch.wait_for_record()) << row.name;
    EXPECT_EQ(launch.record()["executed"], row.expected_executed) << row.name;
    EXPECT_EQ(launch.record()["cwd"], backend_dir) << row.name;
    backend->kill_and_reap();
  }
}

// ---------------------------------------------------------------- hand-over and shutdown

bv::ChildProcess sleeper() {
  // This is a long-lived child with no backend behaviour, used to watch when and how it is
  // stopped.
  bv::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = bv::ChildProcess::spawn(options);
  if (!child.ok()) ADD_FAILURE() << child.error();
  return std::move(child.value());
}

bv::app::BackendStarter hands_over(pid_t& pid) {
  // The port is ignored. The pid is written into the caller's variable, which must outlive every
  // call of the starter.
  return [&pid](std::uint16_t) -> bv::Result<bv::ChildProcess> {
    bv::ChildProcess child = sleeper();
    pid = child.pid();
    return child;
  };
}

void close_request(webshell::Window& window) {
  // This is the event that ends the stored backend.
  bv::app::stop_backend(window, {webshell::WindowEventKind::CloseRequested});
}

TEST(SetupBackend, HandsTheWindowOverAndTheCloseRequestKillsTheBackend) {
  bvtest::LogCapture log;
  bvtest::FakeApp app;
  pid_t pid = -1;
  // On success the main window is sent to the URL and titled; the backend handle is stored for the
  // close request.
  bv::app::setup_backend(app, "http://127.0.0.1:4321", 4321, hands_over(pid));

  auto& window = app.windows.front();
  EXPECT_EQ(window.scripts, std::vector<std::string>{"window.location.href = 'http://127.0.0.1:4321';"});
  EXPECT_EQ(window.titles, std::vector<std::string>{"Brimvale"});

  // No event kind other than CloseRequested stops the backend or logs anything.
  for (auto kind :
       {webshell::WindowEventKind::Resized, webshell::WindowEventKind::Moved, webshell::WindowEventKind::Focused,
        webshell::WindowEventKind::Unfocused, webshell::WindowEventKind::ScaleFactorChanged,
        webshell::WindowEventKind::ThemeChanged, webshell::WindowEventKind::Destroyed}) {
    bv::app::stop_backend(window, {kind});
  }
  EXPECT_TRUE(bvtest::process_alive(pid));
  EXPECT_TRUE(log.texts().empty());

  close_request(window);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Beende Backend-Prozess"});
  // The second request finds no stored backend and logs nothing.
  close_request(window);  // the slot stays empty
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST(SetupBackend, WithoutMainWindowTheBackendIsStillStored) {
  bvtest::LogCapture log;
  bvtest::FakeApp app;
  // Without any window, the backend is still stored; a close request from an unrelated window
  // stops it.
  app.windows.clear();
  pid_t pid = -1;
  bv::app::setup_backend(app, "http://127.0.0.1:4321", 4321, hands_over(pid));
  EXPECT_TRUE(bvtest::process_alive(pid));

  bvtest::FakeWindow other("other");
  close_request(other);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Beende Backend-Prozess"});
}

TEST(SetupBackend, BackendThatExitedIsStillReapedAtClose) {
  bvtest::LogCapture log;
  bvtest::FakeApp app;
  pid_t pid = -1;
  bv::app::setup_backend(app, "http://127.0.0.1:4321", 4321, hands_over(pid));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !bvtest::process_alive(pid); }, 5s));
  // The child exited but remains a zombie, since nothing waits for it before the close request.
  EXPECT_FALSE(gone(pid)) << "exited but unreaped until the close request";

  close_request(app.windows.front());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Beende Backend-Prozess"});
}

TEST(SetupBackend, FailureIsLoggedOnceAndShownAsErrorPage) {
  const std::string message = "Backend-Start fehlgeschlagen: No such file or directory (os error 2)";
  // setup_backend puts its own prefix in front of the starter's message, so the logged text
  // carries the prefix twice.
  auto failing = [&](std::uint16_t) -> bv::Result<bv::ChildProcess> { return bv::fail(message); };
  for (bool with_window : {true, false}) {
    bvtest::LogCapture log(bv::log::Level::Error);
    bvtest::FakeApp app;
    if (!with_window) app.windows.clear();
    bv::app::setup_backend(app, "http://127.0.0.1:4321", 4321, failing);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].target, "brimvale_desktop_lib");
    EXPECT_EQ(records[0].text, "Backend-Start fehlgeschlagen: " + message);
    if (with_window) {
      // The failure replaces navigation with the error page, and no title is set.
      EXPECT_EQ(app.windows.front().scripts, std::vector<std::string>{bv::app::error_page_script(message)});
      EXPECT_TRUE(app.windows.front().titles.empty());
    }
  }
  // Nothing was stored: a close request finds the slot empty.
  bvtest::LogCapture log;
  // The stored backend lives outside any app or window object, so a fresh window's close request
  // would reach one if it were stored.
  bvtest::FakeWindow window("main");
  close_request(window);
  EXPECT_TRUE(log.texts().empty());
}

TEST(BackendProcess, StoringOverAHandleReleasesTheOldOneUnsignalled) {
  bvtest::LogCapture log;
  bv::ChildProcess first = sleeper();
  bv::ChildProcess second = sleeper();
  const pid_t first_pid = first.pid();
  const pid_t second_pid = second.pid();
  // Storing the second handle drops the first without signalling it.
  bv::app::store_backend_process(std::move(first));
  bv::app::store_backend_process(std::move(second));
  EXPECT_TRUE(bvtest::process_alive(first_pid));

  bv::app::stop_backend_now();
  EXPECT_TRUE(gone(second_pid));
  // Only the stored second child was killed. The first stays alive and is cleaned up by the test
  // itself.
  EXPECT_TRUE(bvtest::process_alive(first_pid));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Beende Backend-Prozess"});
  ::kill(first_pid, SIGKILL);
  ::waitpid(first_pid, nullptr, 0);
}

}  // namespace
