// Content-Length parsing against a plain reference reading of the rule:
// optional surrounding white space, one optional "+", then only digits, no
// overflow; anything else counts as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "update/update_download.hpp"

namespace {

std::uint64_t reference(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return 0;
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (bv::update::parse_content_length(text) != reference(text)) std::abort();
  if (bv::update::parse_content_length(std::nullopt) != 0) std::abort();
  return 0;
}
