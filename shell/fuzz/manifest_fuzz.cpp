// The update manifest reader on arbitrary server bodies. What it accepts
// must be exactly what a plain JSON reading of the body says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "update/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = bv::update::parse_manifest(body);
  if (!manifest) {
    if (manifest.error().empty()) std::abort();
    return 0;
  }
  bv::Json plain;
  try {
    plain = bv::Json::parse(body);
  } catch (const bv::Json::exception&) {
    std::abort();  // accepted something that is not JSON
  }
  if (!plain.is_object()) std::abort();
  for (const auto& [key, field] : {std::pair{"version", &manifest->version}, std::pair{"filename", &manifest->filename},
                                   std::pair{"sha256", &manifest->sha256}}) {
    if (!plain.contains(key) || !plain[key].is_string() || plain[key].get<std::string>() != *field) std::abort();
  }
  const std::string notes = plain.contains("notes") ? plain["notes"].get<std::string>() : "";
  if (notes != manifest->notes) std::abort();
  return 0;
}
