#include "update/update_target.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/self_exe.hpp"

namespace bv::update {

Result<std::string> current_executable() { return self_executable_path(); }

Result<void> check_replaceable(const std::string& executable) {
  // The swap links, renames and deletes entries in the executable's
  // directory; the file itself is never written. So the directory is what
  // must be writable, and searchable to reach the new names.
  const std::filesystem::path parent = std::filesystem::path(executable).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  int error = 0;
  // AT_EACCESS: the effective user does the renames. For a program started
  // with other effective ids than real ones, plain access() would answer for
  // the wrong user.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = errno;
  } else {
    // Asked separately: where the C library has to emulate AT_EACCESS from
    // the permission bits (kernels without faccessat2), a read-only mount
    // would pass unnoticed, and for root the bits say yes anyway.
    struct statvfs volume {};
    if (::statvfs(dir.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) error = EROFS;
  }
  if (error == 0) return {};
  return fail(fmt::format(
      "Update nicht möglich: Programmverzeichnis {} ist nicht beschreibbar ({}) \u2014 eine Systeminstallation "
      "aktualisiert der Administrator",
      dir, os_error_text(error)));
}

}  // namespace bv::update
