#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace bv {

void fatal(std::string_view message, const char* file, int line) {
  const std::string text = fmt::format("brimvale-desktop: Abbruch bei {}:{}: {}\n", file, line, message);
  // Nowhere left to report a failed write to: the process ends either way.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
  std::abort();
}

}  // namespace bv
