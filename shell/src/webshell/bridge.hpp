#pragma once

// The page-to-shell command bridge, without any GTK: message decoding, the
// access checks and the routing of a call to a built-in or to the program's
// command handler. The window layer feeds every message through
// handle_bridge_message and sends the outcome back to the page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "webshell/command.hpp"
#include "webshell/context.hpp"

namespace webshell {

// The private scheme under which the asset table is served, and its origin.
inline constexpr std::string_view kAppScheme = "brimvale";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "brimvale://localhost";

// Limits for one message from a page.
inline constexpr size_t kMaxBridgeMessageBytes = size_t{1024} * 1024;
inline constexpr int kMaxBridgeMessageDepth = 64;

// "scheme://host[:port]" of a URL, scheme and host in lower case, default
// ports dropped; empty for URLs without a host (about:blank, data:, file:).
std::string origin_of(std::string_view url);

// Built-in commands of the shell carry a dot ("event.listen"); the program's
// own commands never do.
bool is_builtin_command(std::string_view command);

// The access policy for built-ins: the window must be listed and, with
// local_origin_only, the page must come from the asset table's origin.
bool policy_allows(const AccessPolicy& policy, std::string_view window_label, std::string_view origin,
                   std::string_view command);

// What a built-in needs from the window it was called in.
class BuiltinHost {
 public:
  virtual ~BuiltinHost() = default;
  virtual const PackageInfo& package() const = 0;
  virtual void subscribe(std::string_view event) = 0;
  virtual void unsubscribe(std::string_view event) = 0;
  virtual void emit(std::string_view event, const bv::Json& payload) = 0;
  virtual bv::Result<void> open(std::string_view target) = 0;
};

struct BridgeCall {
  std::string window_label;
  std::string page_url;      // the top frame's URL when the message arrived
  std::string_view message;  // the text the page script posted
};

struct BridgeConfig {
  const AccessPolicy* policy = nullptr;
  // Origins besides the app's own whose top-frame pages get the bridge for
  // the program's commands (the local backend's exact origin).
  std::vector<std::string> trusted_origins;
  // Known only to the script injected into trusted top frames; a message
  // without it did not come through window.brimvale.
  std::string token;
};

CommandOutcome handle_bridge_message(const BridgeConfig& config, const BridgeCall& call, BuiltinHost& host,
                                     const CommandHandler& handler, AppHandle& app);

// Takes one string argument the way every command does: the exact rejection
// texts for a missing key and a value of the wrong type.
bv::Result<std::string> string_arg(const bv::Json& args, std::string_view key, std::string_view command);

}  // namespace webshell
