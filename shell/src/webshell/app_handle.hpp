#pragma once

// What the program sees of the running window shell. Everything here runs on
// the UI thread. The application logic talks to this interface only, so that
// it can be tested without a display.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace webshell {

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Resized,
  Moved,
  Focused,
  Unfocused,
  ScaleFactorChanged,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Runs a script in the window's current page; the outcome is not awaited.
  virtual void eval(std::string_view script) = 0;
  virtual void set_title(std::string_view title) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window with this label, or nullptr once it is gone.
  virtual Window* window(std::string_view label) = 0;
  // Delivers the event to every page, in every window, that subscribed to
  // this name; nothing is kept for later. Failures are swallowed.
  virtual void emit(std::string_view event, const bv::Json& payload) = 0;
  // Releases the windows, starts the executable path captured at start with
  // the same arguments and ends this process with status 0. In the running
  // shell it does not return.
  virtual void restart() = 0;
};

}  // namespace webshell
