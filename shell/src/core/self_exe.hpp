#pragma once

#include <string>

#include "core/result.hpp"

namespace bv {

// The path of the running executable as the kernel reports it now
// (/proc/self/exe), or the system's error text.
Result<std::string> self_executable_path();

}  // namespace bv
