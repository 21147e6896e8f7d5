#include "app/backend_launch.hpp"

#include <fmt/format.h>

#include "app/backend_location.hpp"
#include "app/backend_process.hpp"
#include "app/error_page.hpp"
#include "core/logging.hpp"

namespace bv::app {

Result<ChildProcess> start_backend(std::uint16_t port, const ReadinessWait& wait) {
  const auto python = find_python();
  if (!python) return fail(std::string(kNoPythonMessage));
  const std::string backend_dir = resolve_backend_dir();
  const std::string data_dir = resolve_data_dir();

  log::app().info("Starte Backend: {} (port {})", *python, port);
  SpawnOptions options;
  options.program = *python;
  options.args = {"-m",        "uvicorn", "app.main:app",       "--host",
                  "127.0.0.1", "--port",  std::to_string(port), "--no-access-log"};
  options.working_directory = backend_dir;
  options.env_set = {{"BV_DATA_DIR", data_dir}, {"PYTHONUNBUFFERED", "1"}};
  // The update server's secret is the shell's business only.
  options.env_unset = {"BV_UPDATE_CREDENTIAL"};
  auto started = ChildProcess::spawn(options);
  if (!started) return fail(fmt::format("Backend-Start fehlgeschlagen: {}", started.error()));
  ChildProcess backend = std::move(started.value());

  const auto deadline = wait.now() + wait.deadline;
  const std::string health_url = fmt::format("http://127.0.0.1:{}/api/health", port);
  // Whether the child has exited is not looked at: a backend that dies at
  // start is reported by the deadline, like one that never answers.
  while (wait.now() < deadline) {
    if (wait.probe(health_url, wait.request_timeout) == 200) {
      log::app().info("Backend bereit");
      return backend;
    }
    wait.sleep(wait.pause);
  }
  // Left running, it would hold the port and outlive the shell unnoticed.
  backend.kill_and_reap();
  return fail("Backend antwortet nicht (Timeout)");
}

void setup_backend(webshell::AppHandle& app, const std::string& base_url, std::uint16_t port,
                   const BackendStarter& start) {
  auto backend = start(port);
  if (backend) {
    // Stored before anything else, so that a close request ends the backend
    // even if the window is gone.
    store_backend_process(std::move(backend.value()));
    webshell::Window* window = app.window("main");
    if (window == nullptr) return;
    window->eval(fmt::format("window.location.href = '{}';", base_url));
    window->set_title("Brimvale");
    return;
  }
  log::app().error("Backend-Start fehlgeschlagen: {}", backend.error());
  webshell::Window* window = app.window("main");
  if (window == nullptr) return;
  window->eval(error_page_script(backend.error()));
}

void setup_backend(webshell::AppHandle& app, const std::string& base_url, std::uint16_t port) {
  setup_backend(app, base_url, port, [](std::uint16_t chosen) { return start_backend(chosen); });
}

}  // namespace bv::app
