#include "core/self_exe.hpp"

#include <unistd.h>

#include "core/os_error.hpp"

namespace bv {

Result<std::string> self_executable_path() {
  // readlink does not say how long the target is: grow until it fits.
  std::string buffer(4096, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return fail(last_os_error());
    if (static_cast<size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace bv
