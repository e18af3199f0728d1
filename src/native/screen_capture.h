#pragma once
// System-audio capture at the platform level: a process tap of everything the other applications
// play, mixed to mono, delivered block by block on the tap's own I/O thread through a plain
// callback. The entry points answer plain integers and pointers, as a C boundary would.
//
// Two backends, chosen once for the process by the platform (the recording manager does it):
// - simulated (--platform sim and the tests): a process-wide SimSystemAudio decides whether the
//   system supports taps (the "below 14.2" paths), the tap's rate and channel count, what it
//   plays (a WAV clip, a sine or silence) and which step fails;
// - PulseAudio (--platform linux, with or without a display; PipeWire's pulse server too,
//   screen_capture_linux.cpp): libpulse's threaded main loop and a record stream on
//   "@DEFAULT_MONITOR@", float mono at the monitor's rate. The monitor carries everything the
//   default output plays, Corvale's own cues included. Available (and permitted: there is no
//   per-application gate) when a server with a monitor answers within a short wait; no server
//   answers false at once. A stream that fails while recording (the server went away) ends its
//   blocks, and the next screen_capture_stop answers -1.
//
// Threads: the sample callback runs on the tap's own I/O thread with no lock held; start, stop and
// destroy wait for that thread, so they must never be called from inside the callback.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "util/result.h"

namespace corvale::native::screen_capture {

// Until a platform chooses, the simulated tap is in use and counts as a system without taps.
void enable_simulated_taps();
void enable_pulse_taps();

// Mono samples valid only during the call, their count, the tap's rate, and the user data.
using SampleCallback = void (*)(const float* samples, size_t count, uint32_t sample_rate, void* user_data);

struct TapManager;  // the native tap object behind a handle (screen_capture_backend.h)

bool screen_capture_is_available();
// Only the system's support for taps is tested, never the permission itself (on PulseAudio the
// same answer as screen_capture_is_available).
bool screen_capture_check_permission();
TapManager* screen_capture_create();
int screen_capture_initialize(TapManager* handle, SampleCallback callback, void* user_data);
int screen_capture_start(TapManager* handle);
int screen_capture_stop(TapManager* handle);
bool screen_capture_request_permission();
void screen_capture_destroy(TapManager* handle);

// The simulated system's side of the tap.
struct SimTapSignal {
  std::vector<float> clip;  // interleaved at the tap's channel count; empty: a sine or silence
  float frequency = 0.f;    // with an empty clip: a sine of this frequency (0: silence)
  float amplitude = 0.f;
};

class SimSystemAudio {
 public:
  static SimSystemAudio& instance();

  // Back to the defaults of the simulated platform: the simulated backend, taps enabled and
  // supported, 48 kHz mono, silence, real-time pace, no failures.
  void reset();
  void set_enabled(bool enabled);
  void set_taps_supported(bool supported);
  void set_format(uint32_t sample_rate, uint32_t channels);
  void set_signal(SimTapSignal signal);
  // A WAV file's samples, played at the tap's format (its own rate and channels become the tap's).
  Result<> set_signal_wav(const std::filesystem::path& path);
  // Fast: a clip is delivered back to back, then silence at the real-time pace.
  void set_fast(bool fast);
  void fail_create(bool fail);
  void fail_initialize(bool fail);
  void fail_start(bool fail);

  // Taps running now, and taps built since the last reset (each start builds a new one).
  int running_taps() const;
  int taps_built() const;
  // Waits until the clip of the running tap has been delivered; false on time-out.
  bool wait_until_clip_done(std::chrono::milliseconds limit) const;

  struct Config {
    bool enabled = false;  // the simulated platform's tap is in use
    bool supported = true;
    uint32_t rate = 48000;
    uint32_t channels = 1;
    SimTapSignal signal;
    bool fast = false;
    bool fail_create = false;
    bool fail_initialize = false;
    bool fail_start = false;
  };
  Config config() const;

  // Used by the tap itself.
  void tap_started();
  void tap_stopped();
  void clip_done();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Config config_;
  int running_ = 0;
  int built_ = 0;
  uint64_t clips_done_ = 0;
  uint64_t clips_started_ = 0;
};

}  // namespace corvale::native::screen_capture
