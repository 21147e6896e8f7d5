#pragma once

// The window shell: a small desktop application layer over GTK 3 and
// WebKitGTK. It knows nothing of backends or updates; the program hands it
// the build-time context and its hooks and runs it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "webshell/command.hpp"
#include "webshell/context.hpp"

namespace webshell {

// Opens a URL or a file with the desktop's default application.
struct ShellComponent {
  std::function<bv::Result<void>(std::string_view target)> open;
};

// http(s) and mailto URLs, or an existing file, through the desktop's
// default handler.
ShellComponent default_shell_component();

class Builder {
 public:
  Builder& add_shell_component(ShellComponent component);
  Builder& set_command_handler(CommandHandler handler);
  Builder& set_setup(SetupStep setup);
  Builder& add_window_event_listener(WindowEventListener listener);
  // Top-frame pages of this origin may call the program's commands (the
  // built-ins stay reserved for the app's own origin by the policy).
  Builder& add_trusted_origin(std::string origin);

  // Builds the application and runs the event loop on the calling thread
  // until the last window is gone. Fails only when the application cannot be
  // built (no display, for one).
  bv::Result<void> run(const BuildContext& context);

 private:
  std::vector<ShellComponent> components_;
  CommandHandler handler_;
  SetupStep setup_;
  std::vector<WindowEventListener> listeners_;
  std::vector<std::string> trusted_origins_;
};

}  // namespace webshell
