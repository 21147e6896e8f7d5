#pragma once

// Putting the verified staging file in place of the running executable.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "update/update_target.hpp"
#include "webshell/app_handle.hpp"

namespace bv::update {

// The executable's path with its extension replaced by "old", or ".old"
// appended when it has none (a leading dot does not start an extension).
std::string backup_path_for(std::string_view executable);

// What apply_update works on; the running program uses system_temp_dir()
// and current_executable().
struct SwapEnvironment {
  std::string temp_dir;
  ExecutableSource executable;
  // false behaves as on a file system without hard links (tests).
  bool hard_links = true;
};

Result<void> apply_update(webshell::AppHandle& app, const std::string& update_path,
                          const std::function<void()>& before_restart, const SwapEnvironment& environment);

}  // namespace bv::update
