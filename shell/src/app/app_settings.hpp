#pragma once

#include "webshell/context.hpp"

namespace bv::app {

// The build-time context: package information, the main window, the access
// policy, the built-in pages and the window icon.
webshell::BuildContext build_context();

}  // namespace bv::app
