#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace bv {

void fatal(std::string_view message, const char* file, int line) {
  const std::string line =
      fmt::format("brimvale-desktop: Abbruch bei {}:{}: {}\n", file, line, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace bv
