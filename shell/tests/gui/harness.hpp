#pragma once

// In-process window tests: runs the real window shell with a chosen build
// context and hooks, and lets the test drive the page from inside the setup
// step (pumping the GTK main loop while it waits).

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "webshell/application.hpp"

namespace bvtest::gui {

// Page results compare without regard to key order.
using Value = nlohmann::json;

// The main window's context with the real splash page and policy.
webshell::BuildContext test_context();

// Pumps the main loop until done() holds or the limit passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
void pump_for(std::chrono::milliseconds duration);

// Runs an async function body (it may use await) in the main window's top
// frame and returns its result as JSON, or nothing on a script error.
std::optional<Value> eval_js(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Loads a URL in the main window and waits until it has finished loading.
bool load_and_wait(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The main window's document as it arrived: status, MIME type and bytes.
struct MainResource {
  int status = 0;
  std::string mime_type;
  std::string bytes;
};
std::optional<MainResource> main_resource();

// What the X server shows of the main window right now, as RGB rows.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};
std::optional<Screenshot> screenshot_main_window();

// Current URL of the main window.
std::string current_url();

// Closes every window (as a window manager's close request would).
void close_all_windows();

// Closes every window when the test body leaves the setup step, also after a
// failed assertion, so the event loop always ends.
struct CloseWindowsOnExit {
  CloseWindowsOnExit() = default;
  CloseWindowsOnExit(const CloseWindowsOnExit&) = delete;
  CloseWindowsOnExit& operator=(const CloseWindowsOnExit&) = delete;
  ~CloseWindowsOnExit() { close_all_windows(); }
};

// A throwaway static HTTP server on 127.0.0.1 serving a directory.
class StaticServer {
 public:
  explicit StaticServer(const std::string& directory);
  ~StaticServer();
  StaticServer(const StaticServer&) = delete;
  StaticServer& operator=(const StaticServer&) = delete;
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace bvtest::gui
