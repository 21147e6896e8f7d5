#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/child_process.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"
#include "webshell/app_handle.hpp"

namespace bv::app {

// How start_backend waits for the backend: the product's values and the
// real clock and probe, unless a test swaps them.
struct ReadinessWait {
  std::chrono::milliseconds deadline{15000};  // from the moment the child runs
  std::chrono::milliseconds request_timeout{500};
  std::chrono::milliseconds pause{200};  // after each unanswered request
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  // The status of one GET, or nothing on any transport error.
  std::function<std::optional<long>(std::string_view url, std::chrono::milliseconds timeout)> probe =
      [](std::string_view url, std::chrono::milliseconds timeout) { return http::probe_status(url, timeout); };
};

// Locates the interpreter and directories, starts uvicorn on 127.0.0.1:port
// and polls /api/health until it answers 200. On a failure the German
// message; a backend that missed the deadline has been killed and reaped.
Result<ChildProcess> start_backend(std::uint16_t port, const ReadinessWait& wait = {});

// The application's setup step: start the backend, wait for it and hand the
// main window over, or show the error page. Always returns normally.
void setup_backend(webshell::AppHandle& app, const std::string& base_url, std::uint16_t port);

// The same with the launch swapped out (tests).
using BackendStarter = std::function<Result<ChildProcess>(std::uint16_t port)>;
void setup_backend(webshell::AppHandle& app, const std::string& base_url, std::uint16_t port,
                   const BackendStarter& start);

}  // namespace bv::app
