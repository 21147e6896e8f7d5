/*
 * Formats a version as "major.minor.patch", e.g. {1, 4, 0} as "1.4.0".
 */
#include "webshell/context.hpp"

#include <fmt/format.h>

namespace webshell {

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace webshell
