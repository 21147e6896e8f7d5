#pragma once

// The manifest "update.json" of the registry's "latest" version and the
// version check built on it.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "update/update_server.hpp"

namespace bv::update {

struct UpdateManifest {
  std::string version;
  std::string filename;
  std::string sha256;
  std::string notes;
  std::string released_at;
};

// A manifest is a few hundred bytes; a server that sends more than this is
// broken and must not make us hold it.
inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

// Exactly one JSON object; known keys must be strings and may not repeat;
// version, filename and sha256 are required, checked in that order; other
// keys are ignored. The failure text is the reader's description, without
// the "Manifest-Parse: " prefix.
Result<UpdateManifest> parse_manifest(std::string_view body);

// Byte-wise: the first differing byte decides (unsigned), a longer text
// beats its own prefix. Nothing is parsed.
bool is_newer_version(std::string_view candidate, std::string_view current);

// check_for_update against the given settings. When a newer build exists
// but this user cannot replace the executable, "message" says why.
Result<Json> check_for_update(const Settings& settings);

}  // namespace bv::update
