#include "update/update_manifest.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "update/update_commands.hpp"

namespace bv::update {
namespace {

using Parsed = nlohmann::json;

// Reads the body up to the cap; one byte more than the cap means too big.
Result<std::string> read_capped(http::Response& response) {
  std::string body;
  std::vector<char> buffer(65536);
  while (true) {
    const size_t room = std::min(buffer.size(), kManifestLimit + 1 - body.size());
    auto got = response.read(std::span<char>(buffer.data(), room));
    if (!got) return fail(got.error());
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
    if (body.size() > kManifestLimit) {
      return fail(fmt::format("Manifest größer als {} Bytes", kManifestLimit));
    }
  }
}

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view body) {
  // The DOM would keep only one of two equal keys, so repeats are caught
  // while parsing, in every object of the document.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  const Parsed::parser_callback_t watch_keys = [&](int, Parsed::parse_event_t event, Parsed& parsed) {
    switch (event) {
      case Parsed::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Parsed::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Parsed::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };

  Parsed document;
  try {
    document = Parsed::parse(body.begin(), body.end(), watch_keys);
  } catch (const Parsed::exception& error) {
    return fail(error.what());
  }
  if (repeated) return fail(fmt::format("Schlüssel \"{}\" kommt mehrfach vor", *repeated));
  if (!document.is_object()) return fail("Manifest ist kein JSON-Objekt");

  // Present keys must be strings; missing required keys are reported in
  // the order version, filename, sha256.
  UpdateManifest manifest;
  struct Field {
    const char* key;
    std::string* target;
    bool required;
  };
  const Field fields[] = {
      {"version", &manifest.version, true},
      {"filename", &manifest.filename, true},
      {"sha256", &manifest.sha256, true},
      {"notes", &manifest.notes, false},
      {"released_at", &manifest.released_at, false},
  };
  for (const auto& field : fields) {
    const auto found = document.find(field.key);
    if (found == document.end()) continue;
    if (!found->is_string())
      return fail(fmt::format("Feld \"{}\" ist kein String, sondern {}", field.key, found->type_name()));
    *field.target = found->get<std::string>();
  }
  for (const auto& field : fields) {
    if (field.required && !document.contains(field.key)) return fail(fmt::format("Feld \"{}\" fehlt", field.key));
  }
  return manifest;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  return std::lexicographical_compare(
      current.begin(), current.end(), candidate.begin(), candidate.end(),
      [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
}

Result<Json> check_for_update(const Settings& settings) {
  auto response = update_server_get(settings.base_url + "/latest/update.json", settings);
  if (!response) return fail(response.error());
  if (const long status = (*response)->status(); status != 200)
    return fail(fmt::format("Update-Server: HTTP {}", status));

  auto body = read_capped(**response);
  if (!body) return fail("Manifest-Parse: " + body.error());
  auto manifest = parse_manifest(*body);
  if (!manifest) return fail("Manifest-Parse: " + manifest.error());

  const bool available = is_newer_version(manifest->version, CURRENT_VERSION);
  // Pages rely on this key order and on "message" being present.
  Json answer = Json::object();
  answer["available"] = available;
  answer["current"] = std::string(CURRENT_VERSION);
  answer["latest"] = manifest->version;
  answer["notes"] = manifest->notes;
  answer["download_url"] = settings.base_url + "/latest/" + manifest->filename;
  answer["sha256"] = manifest->sha256;
  // Nothing this check learns needs saying beyond the fields above; whether
  // this user may install is told by download_update before any request.
  answer["message"] = nullptr;
  return answer;
}

}  // namespace bv::update
