#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "webshell/app_handle.hpp"

namespace webshell {

// The outcome of one command call as the page will see it.
struct CommandOutcome {
  enum class Kind { Resolve, Reject, NoReply };
  Kind kind = Kind::Resolve;
  bv::Json value;

  static CommandOutcome resolve(bv::Json value) { return {Kind::Resolve, std::move(value)}; }
  static CommandOutcome reject(bv::Json value) { return {Kind::Reject, std::move(value)}; }
  // The call stays pending: the process is ending (restart).
  static CommandOutcome no_reply() { return {Kind::NoReply, nullptr}; }
};

// The program's command handler: nullopt declines the name ("not found").
using CommandHandler =
    std::function<std::optional<CommandOutcome>(AppHandle& app, const std::string& command, const bv::Json& args)>;

// Called once, when the windows exist and the first page is on screen.
using SetupStep = std::function<void(AppHandle& app)>;

using WindowEventListener = std::function<void(Window& window, const WindowEvent& event)>;

}  // namespace webshell
