#pragma once

// The four commands the pages call through the bridge, as plain functions.
// Each answers with its JSON value or the German message text.

#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "webshell/app_handle.hpp"

namespace bv::update {

// The build's version, compared byte-wise with the manifest's.
inline constexpr std::string_view CURRENT_VERSION = "20260425-1956";

Json get_current_version();

Result<Json> check_for_update();

// Answers with the staging file's path once its SHA-256 matches.
Result<Json> download_update(webshell::AppHandle& app, const std::string& download_url,
                             const std::string& expected_sha256);

// Swaps the staging file in place of the running executable, calls
// before_restart (the backend is stopped there) and restarts through the
// window shell. Returns only on failure, or when the shell's restart returns
// (which only a test double does).
Result<void> apply_update(webshell::AppHandle& app, const std::string& update_path,
                          const std::function<void()>& before_restart);

}  // namespace bv::update
