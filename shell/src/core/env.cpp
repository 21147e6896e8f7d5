/*
 * Reads environment variables as text that must be UTF-8 and joins paths; env_var treats a value
 * that fails is_valid_utf8 as unset.
 */
#include "core/env.hpp"

#include <cstdlib>

namespace bv {

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    unsigned int code_point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails, e.g. a lone 0xC3 as the last byte.
    if (i + length > size) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six payload bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
      // 0xE9, which is U+00E9; C0 80 gives 0, which the overlong check below rejects.
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 2 && code_point < 0x80) || (length == 3 && code_point < 0x800) ||
        (length == 4 && code_point < 0x10000) || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string joined(base);
  // Examples: "a" and "b" give "a/b", "a/" and "b" give "a/b", and "" and "b" give "b".
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += relative;
  return joined;
}

}  // namespace bv
