#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webshell/context.hpp"

namespace webshell {

struct Asset {
  std::string bytes;
  std::string mime_type;
};

// Looks up a path of the app's own origin ("splash.html" or "/splash.html")
// and answers with the decompressed bytes; nothing for unknown paths.
std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view path);

// RFC 7932 decoding; nothing when the stream is corrupt.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace webshell
