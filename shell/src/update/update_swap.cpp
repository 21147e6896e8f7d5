#include "update/update_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fd.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "update/update_download.hpp"

namespace bv::update {
namespace {

// Errors of link() that mean "no hard links here", as opposed to "you may
// not change this directory". (ENOTSUP is EOPNOTSUPP on Linux.)
bool hard_link_unsupported(int error) {
  return error == EPERM || error == EXDEV || error == EOPNOTSUPP || error == EMLINK;
}

// Makes the renames in the directory durable; the swap has happened either
// way, so a failure here changes nothing about the outcome.
void sync_directory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

std::string backup_path_for(std::string_view executable) {
  const size_t slash = executable.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = executable.rfind('.');
  std::string backup;
  if (dot != std::string_view::npos && dot > name_start) {
    backup.assign(executable.substr(0, dot));
  } else {
    backup.assign(executable);
  }
  backup += ".old";
  return backup;
}

Result<void> apply_update(webshell::AppHandle& app, const std::string& update_path,
                          const std::function<void()>& before_restart, const SwapEnvironment& environment) {
  // Only what download_update verified may become the program; stat()
  // follows links, so a dangling one counts as missing.
  const std::string staging = staging_file_path(environment.temp_dir);
  struct stat status {};
  if (update_path != staging || ::stat(update_path.c_str(), &status) != 0) return fail("Update-Datei nicht gefunden");

  auto executable = environment.executable();
  if (!executable) return fail("current_exe: " + executable.error());
  const std::string& target = *executable;
  // A system install is refused here, before the stale backup is removed or
  // anything is renamed, rather than by a failed rename halfway through.
  if (auto replaceable = check_replaceable(target); !replaceable) return fail(replaceable.error());
  log::update().info("Tausche Binary: {}", target);

  const std::string backup = backup_path_for(target);
  ::unlink(backup.c_str());  // a leftover of an earlier attempt, usually none

  // The backup is a second name for the old executable, and rename() then
  // replaces the executable's directory entry in one step: at no instant is
  // there no runnable build at that path. Only where hard links are not
  // available does the old build move away for a moment.
  bool linked = false;
  if (environment.hard_links) {
    if (::link(target.c_str(), backup.c_str()) == 0) {
      linked = true;
    } else if (!hard_link_unsupported(errno)) {
      return fail("Backup: " + last_os_error());
    }
  }
  if (linked) {
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(backup.c_str());
      return fail("Rename: " + os_error_text(error));
    }
  } else {
    if (::rename(target.c_str(), backup.c_str()) != 0) return fail("Backup: " + last_os_error());
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const int error = errno;
      // Best effort: the first failure is what the page must hear about.
      (void)::rename(backup.c_str(), target.c_str());
      return fail("Rename: " + os_error_text(error));
    }
  }
  sync_directory(target);
  ::unlink(backup.c_str());

  log::update().info("Update aktiv \u2014 Restart");
  if (before_restart) before_restart();
  app.restart();
  return {};
}

}  // namespace bv::update
