/*
 * TestProcess forks a child that joins its own process group, adjusts its environment and working
 * directory, sends stderr to a mkstemp file and stdout to /dev/null, and then execs. The parent
 * keeps only the pid and the file's path. wait_for polls waitpid without blocking and marks the
 * child reaped once it has ended. The destructor kills and reaps only a child that was never
 * reaped, then deletes the stderr file. The free helpers cover shell commands, temporary
 * directories, whole-file I/O, liveness via /proc and SHA-256 hex.
 */
#include "support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace bvtest {

TestProcess::TestProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                         std::vector<std::string> unset, std::string cwd) {
  // The file is created before fork so that the child inherits the descriptor; the parent closes
  // its own copy but keeps the path for stderr_text.
  char pattern[] = "/tmp/bvtest-stderr-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp");
  stderr_path_ = pattern;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Removals run before assignments, so a name that appears in both unset and env ends up set.
    for (const auto& name : unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Exit code 126 means the working directory could not be entered and 127 means exec failed;
    // wait_for reports either as code.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDOUT_FILENO);
    std::vector<char*> args;
    // execvp wants char*; argv is this constructor's own by-value copy, so the data() pointers
    // stay valid until exec.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fd);
}

TestProcess::~TestProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

std::optional<ExitStatus> TestProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // A return of 0 means the child is still running; any result other than pid_ keeps polling
    // until the deadline.
    if (done == pid_) {
      reaped_ = true;
      ExitStatus result;
      if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
      }
      return result;
    }
    // With a zero limit, waitpid is still checked once before nullopt is returned.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TestProcess::signal(int number) const { ::kill(pid_, number); }

std::string TestProcess::stderr_text() const { return read_file(stderr_path_); }

bool TestProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so text written during the final sleep still counts.
  return stderr_text().find(text) != std::string::npos;
}

// Only stdout is captured; the exit status is dropped, and a failed popen yields an empty string.
std::string run_capture(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/bvtest-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  // The command name sits in parentheses and may itself contain ')', so the last ')' is used; the
  // state letter is two characters after it. For example, "12 (a) b) S 1" gives 'S', which counts
  // as alive, while 'Z' counts as gone.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is tested before any sleep, so a condition that already holds returns at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // SHA-256 yields 32 bytes, so the result is 64 lower-case hex characters.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace bvtest
