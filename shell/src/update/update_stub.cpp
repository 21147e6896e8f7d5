// Placeholder until the updater lands.
#include "update/update_commands.hpp"

namespace bv::update {

// The same answer as the real updater, so pages can still show the build's version.
Json get_current_version() { return Json(std::string(CURRENT_VERSION)); }
// Every other command ignores its arguments and fails with the same message.
Result<Json> check_for_update() { return fail("Update-Funktion noch nicht verfügbar"); }
Result<Json> download_update(webshell::AppHandle&, const std::string&, const std::string&) {
  return fail("Update-Funktion noch nicht verfügbar");
}
Result<void> apply_update(webshell::AppHandle&, const std::string&, const std::function<void()>&) {
  return fail("Update-Funktion noch nicht verfügbar");
}

}  // namespace bv::update
