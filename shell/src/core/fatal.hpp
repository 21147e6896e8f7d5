#pragma once

#include <string_view>

namespace bv {

// A step that must not fail: writes the message with the source position of
// the failed step to stderr and aborts at once. Nothing is unwound.
// (The builtins give the caller's position with gcc and clang alike.)
[[noreturn]] void fatal(std::string_view message, const char* file = __builtin_FILE(), int line = __builtin_LINE());

}  // namespace bv
