#include "native/screen_capture.h"

#include <atomic>

#include "native/screen_capture_backend.h"

namespace corvale::native::screen_capture {
namespace {

// False: the simulated tap, which answers "no taps" until the simulated platform enables it.
std::atomic<bool> g_pulse{false};

bool pulse() { return g_pulse.load(); }

// The system's support for taps, without asking for a server: what start, stop and initialise
// test before they touch a handle.
bool supported() { return pulse() || sim_backend::supported(); }

}  // namespace

void enable_simulated_taps() {
  g_pulse = false;
  SimSystemAudio::instance().set_enabled(true);
}

void enable_pulse_taps() { g_pulse = true; }

void use_simulated_backend() { g_pulse = false; }

bool screen_capture_is_available() { return pulse() ? pulse_backend::available() : sim_backend::supported(); }

bool screen_capture_check_permission() { return screen_capture_is_available(); }

TapManager* screen_capture_create() { return pulse() ? pulse_backend::create() : sim_backend::create(); }

int screen_capture_initialize(TapManager* handle, SampleCallback callback, void* user_data) {
  if (handle == nullptr || !supported()) return -1;
  if (!pulse() && sim_backend::initialize_check() != 0) return -1;
  handle->callback = callback;
  handle->user_data = user_data;
  return 0;
}

int screen_capture_start(TapManager* handle) {
  if (handle == nullptr || !supported()) return -1;
  return handle->start_capture() ? 0 : -1;
}

int screen_capture_stop(TapManager* handle) {
  if (handle == nullptr || !supported()) return -1;
  return handle->stop_capture() ? 0 : -1;
}

bool screen_capture_request_permission() {
  return pulse() ? pulse_backend::request_permission() : sim_backend::request_permission();
}

void screen_capture_destroy(TapManager* handle) { delete handle; }

}  // namespace corvale::native::screen_capture
