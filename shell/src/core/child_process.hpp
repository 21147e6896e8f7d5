#pragma once

// A started child process and the one place where it is killed and reaped.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace bv {

struct SpawnOptions {
  // Used as is when it contains a "/" (a relative path is then taken from the
  // child's working directory); otherwise looked up on PATH.
  std::string program;
  // Arguments after argv[0]; argv[0] is the program text itself.
  std::vector<std::string> args;
  // Empty: the parent's working directory.
  std::string working_directory;
  // The parent's environment minus env_unset, with env_set put over it.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
};

// Owns one child process. Standard input is the parent's, standard output and
// standard error go to /dev/null, and the child is killed (SIGKILL) when the
// thread that started it ends, so it cannot outlive the program.
//
// Destruction kills and reaps the child, so a forgotten handle never leaves
// a process behind; release() gives a process up without touching it.
class ChildProcess {
 public:
  // Fails with the system's text for the first error the child hit before it
  // could run the program (missing program, no permission, missing working
  // directory), e.g. "No such file or directory (os error 2)".
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // The process id, or -1 for an empty handle.
  pid_t pid() const { return pid_; }
  bool empty() const { return pid_ < 0; }

  // Sends SIGKILL unless the child has been reaped already, then waits for
  // it. Errors of both steps are ignored; afterwards the handle is empty.
  void kill_and_reap() noexcept;

  // Lets go of the process without signalling or reaping it; returns its id.
  pid_t release() noexcept { return std::exchange(pid_, -1); }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
};

}  // namespace bv
