#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bv {

// Reads an environment variable. A value that is not valid UTF-8 counts as
// unset; an empty value counts as set.
std::optional<std::string> env_var(const char* name);

bool is_valid_utf8(std::string_view text);

// Joins a base and a relative path with exactly one "/" between them, none
// when the base is empty.
std::string join_path(std::string_view base, std::string_view relative);

}  // namespace bv
