#pragma once
// What the screen_capture_* entry points (native/screen_capture.h) dispatch to: the tap object
// both backends derive from, and the simulated and PulseAudio backends' factories. Only
// screen_capture.cpp and the two backends include this.
//
// A tap's start and stop run on the owner's thread, serialised by the tap; the sample callback
// runs on the tap's own I/O thread with no lock of the tap held, so start, stop and destroy must
// never be called from inside it (they wait for that thread).
#include "native/screen_capture.h"

namespace corvale::native::screen_capture {

struct TapManager {
  virtual ~TapManager() = default;
  // Set by screen_capture_initialize before the first start.
  SampleCallback callback = nullptr;
  void* user_data = nullptr;
  // Already capturing: true at once. A failed start leaves nothing running.
  virtual bool start_capture() = 0;
  // Always stops; false when the capture had failed on its own since its start (the stream broke,
  // the server went away), so the owner learns that the recording lost its call audio.
  virtual bool stop_capture() = 0;
};

// Back to the simulated tap (SimSystemAudio::reset).
void use_simulated_backend();

namespace sim_backend {
bool supported();
TapManager* create();
int initialize_check();  // 0, or -1 when the simulated initialisation is set to fail
bool request_permission();
}  // namespace sim_backend

namespace pulse_backend {
// A server with a monitor of its default sink answers within a bounded wait.
bool available();
TapManager* create();
// Opens a record stream on the monitor and closes it again.
bool request_permission();
}  // namespace pulse_backend

}  // namespace corvale::native::screen_capture
