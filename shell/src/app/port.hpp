#pragma once

#include <cstdint>

namespace bv::app {

// Binds 127.0.0.1 port 0, reads the port the system chose and releases it.
// A failure is fatal: the program cannot work without a port.
std::uint16_t find_free_port();

}  // namespace bv::app
