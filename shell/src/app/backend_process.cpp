#include "app/backend_process.hpp"

#include <mutex>

#include "core/logging.hpp"

namespace bv::app {
namespace {

struct BackendProcessSlot {
  std::mutex mutex;
  ChildProcess backend;  // empty handle: no backend
};

// Created on first use by whichever user comes first. Both users run on the
// UI thread, so the mutex is never contended; it is there because the slot
// is process-wide. A backend still held when the process exits normally is
// killed by the handle's destructor.
BackendProcessSlot& backend_process() {
  static BackendProcessSlot slot;
  return slot;
}

}  // namespace

void store_backend_process(ChildProcess backend) {
  BackendProcessSlot& slot = backend_process();
  const std::lock_guard lock(slot.mutex);
  slot.backend.release();
  slot.backend = std::move(backend);
}

void stop_backend_now() {
  BackendProcessSlot& slot = backend_process();
  // Held across the kill and the wait, so nobody can store a new backend in
  // between; the wait returns as soon as the killed process is gone.
  const std::lock_guard lock(slot.mutex);
  ChildProcess backend = std::move(slot.backend);
  if (backend.empty()) return;
  log::app().info("Beende Backend-Prozess");
  backend.kill_and_reap();
}

void stop_backend(webshell::Window&, const webshell::WindowEvent& event) {
  if (event.kind != webshell::WindowEventKind::CloseRequested) return;
  stop_backend_now();
}

}  // namespace bv::app
