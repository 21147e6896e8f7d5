#pragma once

// Data compiled into the executable at build time.

#include <cstdint>
#include <span>

#include "webshell/context.hpp"

namespace embedded {

// The built-in asset table (the splash page, Brotli-compressed).
std::span<const webshell::AssetEntry> assets();

// The default window icon, 512 x 512 RGBA.
webshell::Icon icon();

// The root certificates the updater trusts (Mozilla's list, PEM).
std::span<const std::uint8_t> ca_bundle();

}  // namespace embedded
