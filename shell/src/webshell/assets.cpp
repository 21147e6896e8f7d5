/*
 * Serves the compiled-in asset table. find_asset turns a request path into the table's
 * leading-slash key, scans the table in order for an exact match and Brotli-decodes that entry's
 * bytes. Nothing is cached, so each hit decodes again.
 */
#include "webshell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace webshell {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // A decoder that could not be created is reported as nullopt, the same as a corrupt stream.
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 4096> chunk{};
  size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  while (true) {
    size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Whatever this round produced is appended before the result is judged, because the last piece
    // of a stream arrives together with SUCCESS.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    // Bytes left after a complete stream count as corrupt. For example, a valid stream followed by
    // 3 extra bytes ends with available_in == 3 and gives nullopt.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    // The 4096-byte chunk filled up, so the loop goes round with a fresh chunk. next_in and
    // available_in still hold the decoder's input position.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended early
  }
}

std::optional<Asset> find_asset(std::span<const AssetEntry> table, std::string_view path) {
  std::string key(path);
  // "splash.html" becomes "/splash.html", and an empty path becomes "/".
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  for (const AssetEntry& entry : table) {
    if (entry.key != key) continue;
    auto bytes = brotli_decompress(entry.compressed);
    // A key that matches but fails to decode gives nullopt, just like an unknown path.
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), std::string(entry.mime_type)};
  }
  return std::nullopt;
}

}  // namespace webshell
