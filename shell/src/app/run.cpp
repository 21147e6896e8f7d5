/*
 * Wires the application together: the port is chosen first because both the trusted origin and the
 * backend setup need it.
 */
#include "app/run.hpp"

#include <fmt/format.h>

#include "app/app_settings.hpp"
#include "app/backend_launch.hpp"
#include "app/backend_process.hpp"
#include "app/commands.hpp"
#include "app/port.hpp"
#include "core/fatal.hpp"
#include "core/logging.hpp"
#include "webshell/application.hpp"

namespace bv::app {

void run() {
  log::init_logging();
  const std::uint16_t port = find_free_port();
  // Copied into the setup lambda, which runs later, after this scope's builder calls.
  std::string base_url = fmt::format("http://127.0.0.1:{}", port);

  webshell::Builder builder;
  builder.add_shell_component(webshell::default_shell_component())
      .set_command_handler(&handle_command)
      .add_trusted_origin(base_url)
      .set_setup([base_url, port](webshell::AppHandle& app) { setup_backend(app, base_url, port); })
      .add_window_event_listener(&stop_backend);

  const webshell::BuildContext context = build_context();
  // run blocks in the event loop; only a failure to build returns here early.
  if (auto ran = builder.run(context); !ran) {
    fatal(fmt::format("Anwendung konnte nicht erstellt werden: {}", ran.error()));
  }
}

}  // namespace bv::app
