/*
 * Adapts the updater to the page bridge: each command reads the update server settings from the
 * environment on every call, fails with their message if they are incomplete, and otherwise calls
 * the overload that takes explicit settings, temporary directory or swap environment.
 */
#include "update/update_commands.hpp"

#include "update/update_download.hpp"
#include "update/update_manifest.hpp"
#include "update/update_server.hpp"
#include "update/update_swap.hpp"

namespace bv::update {

Json get_current_version() { return Json(std::string(CURRENT_VERSION)); }

Result<Json> check_for_update() {
  auto settings = settings_from_env();
  if (!settings) return fail(settings.error());
  return check_for_update(*settings);
}

Result<Json> download_update(webshell::AppHandle& app, const std::string& download_url,
                             const std::string& expected_sha256) {
  auto settings = settings_from_env();
  if (!settings) return fail(settings.error());
  // TMPDIR is read now; the returned path only passes apply_update if TMPDIR is the same then.
  auto path = download_update(app, download_url, expected_sha256, *settings, system_temp_dir());
  if (!path) return fail(path.error());
  // The page gets text; a temporary directory that is not UTF-8 must not
  // break the JSON answer.
  return Json(to_utf8_lossy(*path));
}

Result<void> apply_update(webshell::AppHandle& app, const std::string& update_path,
                          const std::function<void()>& before_restart) {
  // The staging path is derived again from the current TMPDIR and compared with update_path.
  return apply_update(app, update_path, before_restart, SwapEnvironment{system_temp_dir(), &current_executable});
}

}  // namespace bv::update
