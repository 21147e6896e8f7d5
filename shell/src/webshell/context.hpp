#pragma once

// The build-time context: every setting fixed when the program is built,
// gathered once at start and never changed afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text() const;
};

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::string package_name;
  std::string description;
  std::string authors;
  std::string identifier;
};

struct WindowSettings {
  std::string label;
  std::string initial_page;  // a page of the built-in asset table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool javascript = true;
};

// Who may call the shell's own (built-in) commands.
struct AccessPolicy {
  std::vector<std::string> windows;  // labels
  bool local_origin_only = true;     // only pages served from the asset table
  std::vector<std::string> granted;  // built-in command names
};

// Compile-time table from path key ("/splash.html") to Brotli-compressed bytes.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
  std::string_view mime_type;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom, 8 bits per channel
};

struct BuildContext {
  PackageInfo package;
  std::vector<WindowSettings> windows;
  std::optional<std::string> content_security_policy;
  AccessPolicy policy;
  std::span<const AssetEntry> assets;
  Icon icon;
};

}  // namespace webshell
