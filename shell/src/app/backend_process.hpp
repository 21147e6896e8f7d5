#pragma once

#include "webshell/app_handle.hpp"

namespace bv::app {

// Window-event listener: on a close request, kills and reaps the backend
// held in backend_process.
void stop_backend(webshell::Window& window, const webshell::WindowEvent& event);

// The same shutdown outside a window event (before an update restart).
void stop_backend_now();

}  // namespace bv::app
