#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "webshell/command.hpp"

namespace bv::app {

// The program's command handler: check_for_update, get_current_version,
// download_update, apply_update. Declines every other name.
std::optional<webshell::CommandOutcome> handle_command(webshell::AppHandle& app, const std::string& command,
                                                       const Json& args);

}  // namespace bv::app
