#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// Name of the script message handler the page script posts to.
inline constexpr std::string_view kBridgeHandlerName = "brimvale";

// The page-side bridge, injected at document start into top frames. It
// defines window.brimvale only on the given origins.
std::string bridge_script(std::string_view token, const std::vector<std::string>& origins);

// The script that hands an emitted event to the page's listeners.
std::string emit_script(std::string_view token, std::string_view event, const std::string& payload_json);

}  // namespace webshell
