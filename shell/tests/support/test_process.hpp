#pragma once

// Test support: start a program with a chosen environment, capture its
// stderr into a file, wait for it with a time limit, and clean up.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bvtest {

struct ExitStatus {
  bool exited = false;  // normal exit (then code) or killed by a signal
  int code = -1;
  int signal = 0;
};

class TestProcess {
 public:
  // env: variables to set ("" values allowed); unset: names to remove.
  TestProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
              std::vector<std::string> unset = {}, std::string cwd = {});
  ~TestProcess();  // kills (SIGKILL) and reaps if still running
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  void signal(int number) const;
  std::string stderr_text() const;
  // Waits until stderr contains the text.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  bool reaped_ = false;
};

// Runs a command to completion and returns its stdout (tests only).
std::string run_capture(const std::string& command);

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// True while a process with that pid exists (and is not a zombie).
bool process_alive(pid_t pid);

// Polls done() every 50 ms until it holds or the limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(const std::string& data);

}  // namespace bvtest
