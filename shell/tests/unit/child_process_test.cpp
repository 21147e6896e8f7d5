/*
 * Checks bv::ChildProcess: a failed start returns the system's error text and leaves no child
 * behind, kill_and_reap ends even a child that ignores SIGTERM, destruction kills and reaps while
 * release hands the pid back, and a child dies when the thread that started it ends. Small helpers
 * poll with a deadline and query the process table through kill and waitpid. That lets each test
 * confirm that no child is left running or unreaped.
 */
#include "core/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_process.hpp"

namespace {

using namespace std::chrono_literals;
using bv::ChildProcess;
using bv::SpawnOptions;

// True once the process is gone entirely: killed and reaped (a zombie still
// answers kill(pid, 0)).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// No child of this process is left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// Checks done every 10 ms until it holds or limit passes and reports which happened, so a slow
// machine slows the test rather than failing it at once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

SpawnOptions command(std::string program, std::vector<std::string> args = {}, std::string working_directory = {}) {
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.working_directory = std::move(working_directory);
  return options;
}

// A child that stays up for a minute, longer than any test that uses it.
SpawnOptions sleeper() { return command("/bin/sleep", {"60"}); }

// Error texts have the form "<system text> (os error N)". An empty program and a name not on PATH
// both give the ENOENT text, a directory used as the program gives EACCES, and a plain file used
// as the working directory gives ENOTDIR.
TEST(ChildProcess, StartFailuresCarryTheSystemTextAndLeaveNoChild) {
  bvtest::TempDir temp;
  // A script with a shebang but no execute bit. It serves as a program that may not run and as a
  // working directory that is not a directory.
  bvtest::write_file(temp / "plain", "#!/bin/sh\n");
  const struct {
    const char* name;
    std::string program;
    std::string working_directory;
    std::string expected;
  } cases[] = {
      {"missing program", "/nonexistent/python", "", "No such file or directory (os error 2)"},
      {"name not on PATH", "bv-no-such-program", "", "No such file or directory (os error 2)"},
      {"empty program", "", "", "No such file or directory (os error 2)"},
      {"file without execute permission", temp / "plain", "", "Permission denied (os error 13)"},
      {"directory as program", temp.path(), "", "Permission denied (os error 13)"},
      {"missing working directory", "/bin/true", temp / "missing", "No such file or directory (os error 2)"},
      {"file as working directory", "/bin/true", temp / "plain", "Not a directory (os error 20)"},
  };
  for (const auto& row : cases) {
    auto child = ChildProcess::spawn(command(row.program, {}, row.working_directory));
    ASSERT_FALSE(child.ok()) << row.name;
    EXPECT_EQ(child.error(), row.expected) << row.name;
    // A failed start must not leave even a zombie; no_children sees ECHILD only when nothing is
    // left to reap.
    EXPECT_TRUE(no_children()) << row.name;
  }
}

TEST(ChildProcess, KillAndReapEndsAChildThatIgnoresSigterm) {
  bvtest::TempDir temp;
  const std::string ready = temp / "ready";
  auto child =
      ChildProcess::spawn(command("/bin/sh", {"-c", "trap '' TERM; : > \"$0\"; while :; do sleep 1; done", ready}));
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 5s));
  ::kill(pid, SIGTERM);
  // Gives the signal time to act, so a live process afterwards proves it was ignored.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(bvtest::process_alive(pid)) << "the fixture was meant to survive SIGTERM";

  // Must end the child despite the trap and reap it, leaving the handle empty and the pid gone.
  child->kill_and_reap();
  EXPECT_TRUE(child->empty());
  EXPECT_TRUE(gone(pid));
  child->kill_and_reap();  // a second call has nothing left to do
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, DestructionKillsAndReapsReleaseLetsGo) {
  pid_t destroyed = -1;
  {
    auto child = ChildProcess::spawn(sleeper());
    ASSERT_TRUE(child.ok()) << child.error();
    destroyed = child->pid();
    // Moving leaves the source empty, so only moved owns the child, and its destruction at the
    // closing brace is what must kill it.
    ChildProcess moved = std::move(child.value());
    EXPECT_TRUE(child->empty());
    EXPECT_EQ(moved.pid(), destroyed);
  }
  EXPECT_TRUE(gone(destroyed));

  pid_t released = -1;
  {
    auto child = ChildProcess::spawn(sleeper());
    ASSERT_TRUE(child.ok()) << child.error();
    // release returns the pid and gives up ownership, so leaving the scope must not kill the
    // child; the test kills and reaps it itself.
    released = child->release();
  }
  EXPECT_TRUE(bvtest::process_alive(released));
  ::kill(released, SIGKILL);
  ::waitpid(released, nullptr, 0);
}

TEST(ChildProcess, DiesWithTheThreadThatStartedIt) {
  // The parent-death signal fires when the starting thread ends, which is
  // how a test can watch it without ending the test process itself.
  pid_t pid = -1;
  std::thread starter([&] {
    auto child = ChildProcess::spawn(sleeper());
    // Releasing keeps the handle's destructor from killing the child when the lambda ends, so only
    // the parent-death signal is left to end it.
    if (child.ok()) pid = child->release();
  });
  starter.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  // The child belongs to this process, so the main thread can reap it here; on timeout it is
  // killed and reaped so that no sleeper outlives the test.
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "no parent-death signal";
  EXPECT_TRUE(WIFSIGNALED(status));
  // The test expects the parent-death signal to be SIGKILL, so a handler in the child cannot catch
  // it.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
