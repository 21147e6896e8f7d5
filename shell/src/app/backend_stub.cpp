// Placeholder until the backend supervisor lands: the hooks exist and do
// nothing.
#include "app/backend_launch.hpp"
#include "app/backend_process.hpp"

namespace bv::app {

void setup_backend(webshell::AppHandle&, const std::string&, std::uint16_t) {}
void stop_backend(webshell::Window&, const webshell::WindowEvent&) {}
void stop_backend_now() {}

}  // namespace bv::app
