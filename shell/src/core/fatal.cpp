#include "core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace bv {

void fatal(std::string_view message, std::source_location where) {
  const std::string line =
      fmt::format("brimvale-desktop: Abbruch bei {}:{}: {}\n", where.file_name(), where.line(), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace bv
