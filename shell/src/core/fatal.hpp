#pragma once

#include <source_location>
#include <string_view>

namespace bv {

// A step that must not fail: writes the message with the source position of
// the failed step to stderr and aborts at once. Nothing is unwound.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace bv
