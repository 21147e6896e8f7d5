/*
 * Decides what happens to each message a page posts. handle_bridge_message limits the message's
 * size and nesting, parses it, checks the shared token and the page's origin, and turns args into
 * an object. It then routes dotted names through the AccessPolicy to run_builtin and hands every
 * other name to the program's handler. origin_of reduces the top frame's URL to the string
 * compared with kAppOrigin and the trusted list. Every rejection is a CommandOutcome holding a
 * JSON string.
 */
#include "webshell/bridge.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace webshell {
namespace {

// Lower-cases byte by byte. The unsigned char cast keeps bytes above 0x7F from reaching tolower as
// negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

CommandOutcome reject_text(std::string text) { return CommandOutcome::reject(bv::Json(std::move(text))); }

CommandOutcome not_allowed(std::string_view command) {
  return reject_text(fmt::format("Command {} not allowed by ACL", command));
}

CommandOutcome not_found(std::string_view command) { return reject_text(fmt::format("Command {} not found", command)); }

// Matches exact names only. Any dotted name not handled here ends as "Command … not found", even
// when the policy granted it.
CommandOutcome run_builtin(const std::string& command, const bv::Json& args, BuiltinHost& host) {
  if (command == "app.name") return CommandOutcome::resolve(host.package().product_name);
  if (command == "app.version") return CommandOutcome::resolve(host.package().version.text());
  if (command == "event.listen" || command == "event.unlisten") {
    auto event = string_arg(args, "event", command);
    if (!event) return reject_text(event.error());
    if (command == "event.listen") {
      host.subscribe(*event);
    } else {
      host.unsubscribe(*event);
    }
    return CommandOutcome::resolve(nullptr);
  }
  if (command == "event.emit") {
    auto event = string_arg(args, "event", command);
    if (!event) return reject_text(event.error());
    // A missing payload is sent as JSON null.
    host.emit(*event, args.contains("payload") ? args["payload"] : bv::Json(nullptr));
    return CommandOutcome::resolve(nullptr);
  }
  if (command == "shell.open") {
    auto target = string_arg(args, "path", command);
    if (!target) return reject_text(target.error());
    auto opened = host.open(*target);
    // The host's failure text reaches the page as the rejection value.
    if (!opened) return reject_text(opened.error());
    return CommandOutcome::resolve(nullptr);
  }
  return not_found(command);
}

}  // namespace

std::string origin_of(std::string_view url) {
  const size_t colon = url.find(':');
  // No colon, or a colon in first place, means there is no scheme and so no origin.
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string scheme = lower(url.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return {};
  }
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no authority, so about:blank and data: URLs get the empty origin here.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#', or at the end of the URL.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo is not part of an origin.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // For a bracketed IPv6 host the brackets stay in the host. Only ":port" may follow ']', so
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return {};
      port = authority.substr(close + 2);
    }
  } else if (const size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  // file: URLs are refused even when they have a host, as is an authority such as ":80" that
  // leaves the host empty.
  if (host.empty() || scheme == "file") return {};
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return {};
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

// Only the presence of a dot decides. The rest of the name is not checked here.
bool is_builtin_command(std::string_view command) { return command.find('.') != std::string_view::npos; }

// All three conditions must hold, so an empty windows or granted list denies every built-in.
bool policy_allows(const AccessPolicy& policy, std::string_view window_label, std::string_view origin,
                   std::string_view command) {
  const bool window_listed =
      std::find(policy.windows.begin(), policy.windows.end(), window_label) != policy.windows.end();
  // With local_origin_only off, any origin passes this check. handle_bridge_message has still
  // required a trusted origin before it gets here.
  const bool origin_ok = !policy.local_origin_only || origin == kAppOrigin;
  const bool granted = std::find(policy.granted.begin(), policy.granted.end(), command) != policy.granted.end();
  return window_listed && origin_ok && granted;
}

// Fails unless args is an object whose key holds a JSON string. Numbers and null are not
// converted.
bv::Result<std::string> string_arg(const bv::Json& args, std::string_view key, std::string_view command) {
  const std::string key_text(key);
  if (!args.is_object() || !args.contains(key_text)) {
    return bv::fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                                command, key));
  }
  const bv::Json& value = args[key_text];
  if (!value.is_string()) {
    return bv::fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key, command,
                                value.type_name()));
  }
  return value.get<std::string>();
}

CommandOutcome handle_bridge_message(const BridgeConfig& config, const BridgeCall& call, BuiltinHost& host,
                                     const CommandHandler& handler, AppHandle& app) {
  // Every command takes a few short strings. Anything far bigger or deeper
  // is a broken or hostile page; refuse it before it costs memory or stack.
  if (call.message.size() > kMaxBridgeMessageBytes) {
    return reject_text("Ungültige Bridge-Nachricht: zu groß");
  }
  bv::Json message;
  bool too_deep = false;
  try {
    // Once any element goes deeper than kMaxBridgeMessageDepth, the callback sets too_deep and
    // returns false for every later event, so the rest is dropped instead of stored.
    message = bv::Json::parse(call.message, [&](int depth, bv::Json::parse_event_t, bv::Json&) {
      if (depth > kMaxBridgeMessageDepth) too_deep = true;
      return !too_deep;
    });
  } catch (const bv::Json::exception& error) {
    return reject_text(fmt::format("Ungültige Bridge-Nachricht: {}", error.what()));
  }
  // The message is rejected even though the parse itself succeeded.
  if (too_deep) return reject_text("Ungültige Bridge-Nachricht: zu tief verschachtelt");
  // Without a string cmd there is no name to report, so the plain generic text is used.
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return reject_text("Ungültige Bridge-Nachricht");
  }
  const std::string command = message["cmd"].get<std::string>();

  // Only the script the shell injected into a trusted top frame knows the
  // token: a post from an iframe or from a page that navigated elsewhere
  // never reaches a command. The origin is the top frame's at arrival, so a
  // page that has since been replaced by a foreign one loses access too.
  const std::string origin = origin_of(call.page_url);
  // An empty configured token never matches, so without a token every command is refused, even one
  // whose message carries "token": "".
  const bool token_ok = message.contains("token") && message["token"].is_string() && !config.token.empty() &&
                        message["token"].get<std::string>() == config.token;
  // Pages without a host, such as about:blank or file:, get the empty origin and fail here unless
  // "" is listed in trusted_origins.
  const bool origin_trusted =
      origin == kAppOrigin ||
      std::find(config.trusted_origins.begin(), config.trusted_origins.end(), origin) != config.trusted_origins.end();
  // Token and origin are checked before args and the command kind. An unauthorised page only ever
  // hears "not allowed".
  if (!token_ok || !origin_trusted) return not_allowed(command);

  // Missing and null args both become {}. Any other non-object, such as an array, is rejected.
  bv::Json args = message.contains("args") ? message["args"] : bv::Json::object();
  if (args.is_null()) args = bv::Json::object();
  if (!args.is_object()) {
    return reject_text(fmt::format("invalid args for command `{}`: arguments must be a JSON object", command));
  }

  if (is_builtin_command(command)) {
    // A null policy allows no built-in at all.
    if (config.policy == nullptr || !policy_allows(*config.policy, call.window_label, origin, command)) {
      return not_allowed(command);
    }
    return run_builtin(command, args, host);
  }
  // A non-dotted command with no handler, or one the handler declines with nullopt, is reported as
  // not found.
  if (!handler) return not_found(command);
  std::optional<CommandOutcome> outcome = handler(app, command, args);
  if (!outcome) return not_found(command);
  return std::move(*outcome);
}

}  // namespace webshell
