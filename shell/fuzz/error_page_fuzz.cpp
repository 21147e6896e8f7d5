// Error-page escaping: no message may end the script's string or add markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/error_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string escaped = bv::app::escape_error_message(message);
  size_t backslashes = 0;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '\n' || c == '\r' || c == '<' || c == '>') std::abort();
    if (c == '\'' && backslashes % 2 == 0) std::abort();  // would close the string
    // U+2028 and U+2029 end a line in JavaScript source.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < escaped.size() &&
        static_cast<unsigned char>(escaped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(escaped[i + 2]) == 0xA8 || static_cast<unsigned char>(escaped[i + 2]) == 0xA9)) {
      std::abort();
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  if (backslashes % 2 != 0) std::abort();  // a trailing backslash would eat the closing quote
  return 0;
}
