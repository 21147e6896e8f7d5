#pragma once

#include "core/child_process.hpp"
#include "webshell/app_handle.hpp"

namespace bv::app {

// backend_process: the process-wide slot for the one running backend, behind
// a mutex. Only a backend that has answered its health request is stored.
// A handle already in the slot is released without signalling its process.
void store_backend_process(ChildProcess backend);

// Window-event listener: on a close request, kills and reaps the backend
// held in backend_process.
void stop_backend(webshell::Window& window, const webshell::WindowEvent& event);

// The same shutdown outside a window event (before an update restart).
void stop_backend_now();

}  // namespace bv::app
