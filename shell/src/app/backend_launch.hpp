#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "webshell/app_handle.hpp"

namespace bv::app {

// The application's setup step: start the backend, wait for it and hand the
// main window over, or show the error page. Always returns normally.
void setup_backend(webshell::AppHandle& app, const std::string& base_url, std::uint16_t port);

}  // namespace bv::app
