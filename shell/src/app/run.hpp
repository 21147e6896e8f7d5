#pragma once

namespace bv::app {

// The program: logging, the backend port, the window shell with its hooks,
// then the event loop until the last window is gone.
void run();

}  // namespace bv::app
