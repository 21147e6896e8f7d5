/*
 * Records how this process was started and starts it again. capture_launch_info reads the
 * executable path and the NUL-separated arguments from /proc/self/cmdline. spawn_again passes both
 * to posix_spawn with the current environment. The listed signals go back to their default
 * handlers and nothing is blocked, so handlers and masks set here do not carry over to the new
 * process.
 */
#include "webshell/restart.hpp"

#include <signal.h>
#include <spawn.h>

#include <fstream>
#include <iterator>

#include "core/os_error.hpp"
#include "core/self_exe.hpp"

extern char** environ;

namespace webshell {

LaunchInfo capture_launch_info() {
  LaunchInfo launch;
  // Left empty if unknown: the restart then fails and says so in the log.
  if (auto executable = bv::self_executable_path()) launch.executable = std::move(executable.value());
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    launch.argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  // If cmdline is unreadable or empty, the executable path alone serves as argv[0].
  if (launch.argv.empty()) launch.argv.push_back(launch.executable);
  return launch;
}

bv::Result<void> spawn_again(const LaunchInfo& launch) {
  std::vector<char*> argv;
  for (const auto& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal_number);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // A zero return means only that the child was created, not that it keeps running.
  const int error = ::posix_spawn(&pid, launch.executable.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return bv::fail(bv::os_error_text(error));
  return {};
}

}  // namespace webshell
