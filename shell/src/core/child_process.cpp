#include "core/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/os_error.hpp"

extern char** environ;

namespace bv {
namespace {

// What the child needs between fork and exec, built beforehand: after fork
// in a threaded program only async-signal-safe calls are allowed, so no
// allocation, no locale, no PATH parsing happens there.
struct ExecPlan {
  std::vector<std::string> candidates;  // paths to try, in order
  std::vector<char*> argv;
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  const char* working_directory = nullptr;
};

bool entry_named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  auto replaced = [&](std::string_view entry) {
    for (const auto& name : options.env_unset) {
      if (entry_named(entry, name)) return true;
    }
    for (const auto& [name, value] : options.env_set) {
      if (entry_named(entry, name)) return true;
    }
    return false;
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!replaced(*entry)) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.env_set) entries.push_back(name + "=" + value);
  return entries;
}

// The program lookup of execvp, done ahead of time: a name without "/" is
// tried in every PATH directory in order (an empty entry is the working
// directory); PATH comes from the child's environment.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = "/bin:/usr/bin";  // glibc's default when PATH is unset
  for (const auto& entry : env) {
    if (entry_named(entry, "PATH")) {
      path = std::string_view(entry).substr(5);
      break;  // the first one, as getenv sees it
    }
  }
  std::vector<std::string> candidates;
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return candidates;
}

// Moves a descriptor above 0-2, so that placing /dev/null on stdout and
// stderr can never overwrite it or keep its close-on-exec flag.
Fd above_stdio(Fd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The errors after which execvp goes on with the next PATH entry.
bool try_next_candidate(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT;
}

[[noreturn]] void fail_in_child(int report_fd, int error) {
  // The parent reads this number; exec success closes the pipe instead.
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the forked child. Async-signal-safe calls only.
[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int null_fd, int report_fd) {
  // Die with the parent, even if it is killed outright. The kernel ties this
  // to the thread that forked, which here is the long-lived UI thread. If the
  // parent is already gone, getppid() shows it and the child must not run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);

  // Handlers of the parent (GLib's signal sources among them) must not run
  // here; the parent blocked all signals across fork for that reason.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) fail_in_child(report_fd, errno);
  // Descriptors the parent forgot to mark close-on-exec (the display
  // connection, sockets of libraries) stay out of the backend.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail_in_child(report_fd, errno);

  int error = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (!try_next_candidate(error)) {
      fail_in_child(report_fd, error);  // an existing program that cannot run: execvp stops here too
    }
  }
  fail_in_child(report_fd, denied ? EACCES : error);
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  ExecPlan plan;
  plan.env_entries = child_environment(options);
  plan.candidates = program_candidates(options.program, plan.env_entries);
  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  args.push_back(options.program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  for (auto& arg : args) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.env_entries) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (!options.working_directory.empty()) plan.working_directory = options.working_directory.c_str();

  Fd null_fd = above_stdio(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) return fail(last_os_error());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  Fd report_read(pipe_fds[0]);
  Fd report_write = above_stdio(Fd(pipe_fds[1]));
  if (!report_write) return fail(last_os_error());

  const pid_t parent = ::getpid();
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan, parent, null_fd.get(), report_write.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_error));

  ChildProcess child(pid);
  report_write.reset();
  int error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Nothing to read: exec closed the pipe, the program runs.
  if (got == 0) return child;
  child.kill_and_reap();
  return fail(os_error_text(got == sizeof error ? error : EIO));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.release()) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = other.release();
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace bv
