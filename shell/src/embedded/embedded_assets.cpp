/*
 * Hands out views of data linked into the executable: each span runs from a start symbol to its
 * matching end symbol, so its size is the distance between the two and nothing is copied.
 */
#include "embedded_assets.hpp"

#include <array>

// Defined by the generated embedded_data.S (.incbin of the build outputs).
extern "C" {
extern const std::uint8_t bv_splash_br_start[];
extern const std::uint8_t bv_splash_br_end[];
extern const std::uint8_t bv_icon_rgba_start[];
extern const std::uint8_t bv_icon_rgba_end[];
extern const std::uint8_t bv_ca_bundle_start[];
extern const std::uint8_t bv_ca_bundle_end[];
}

namespace embedded {

// The table is built once, on the first call, and the span returned points into it for the rest of
// the program's life.
std::span<const webshell::AssetEntry> assets() {
  static const std::array<webshell::AssetEntry, 1> table{{
      {"/splash.html", std::span<const std::uint8_t>(bv_splash_br_start, bv_splash_br_end), "text/html; charset=utf-8"},
  }};
  return table;
}

// The width and height are fixed here; the byte count comes from the linked data.
webshell::Icon icon() {
  return webshell::Icon{512, 512, std::span<const std::uint8_t>(bv_icon_rgba_start, bv_icon_rgba_end)};
}

std::span<const std::uint8_t> ca_bundle() { return {bv_ca_bundle_start, bv_ca_bundle_end}; }

}  // namespace embedded
