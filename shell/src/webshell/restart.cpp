#include "webshell/restart.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/os_error.hpp"

extern char** environ;

namespace webshell {

LaunchInfo capture_launch_info() {
  LaunchInfo launch;
  std::string buffer(4096, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) break;
    if (static_cast<size_t>(length) < buffer.size()) {
      launch.executable.assign(buffer.data(), static_cast<size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    launch.argv.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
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
  const int error = ::posix_spawn(&pid, launch.executable.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return bv::fail(bv::os_error_text(error));
  return {};
}

}  // namespace webshell
