#pragma once
// System audio (the far side of a call) as 16 kHz mono blocks: ScreenCaptureRecorder owns the
// native tap handle and the state its callback shares; SystemAudioRecorder is what the recording
// manager starts, pauses, resumes and stops with a recording.
//
// Threads: the tap's I/O thread runs audio_callback and the owner's two callbacks; every other
// operation runs on the owner's thread. The callback takes the buffer, truncation and resampler
// locks together, releases them, then the meter's lock; the owner's callbacks run with no lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio_toolkit/audio/visualizer.h"
#include "native/screen_capture.h"
#include "util/result.h"

namespace corvale::audio_toolkit::audio::system_audio {

// 15 minutes at 16 kHz; only filled when no sample callback is installed.
inline constexpr size_t kMaxBufferedSamples = 14'400'000;

using BlockCallback = std::function<void(std::vector<float>)>;

// Streaming linear interpolation to 16 kHz across blocks.
struct CaptureResampleState {
  std::optional<float> last_sample;
  uint64_t output_index = 0;
  uint64_t input_index = 0;
  uint32_t source_rate = 0;
};

// An empty or differently-rated state is restarted before the block is converted.
std::vector<float> resample_capture_samples(std::optional<CaptureResampleState>& state, std::span<const float> input,
                                            uint32_t sample_rate);

template <class T>
struct Locked {
  template <class... A>
  explicit Locked(A&&... a) : value(std::forward<A>(a)...) {}
  std::mutex mu;
  T value;
};

// What the native callback reaches through its user data; outlives the native handle.
struct CallbackContext {
  std::shared_ptr<Locked<std::vector<float>>> samples;
  std::shared_ptr<Locked<bool>> capturing;
  std::shared_ptr<Locked<AudioVisualiser>> visualiser;
  std::shared_ptr<Locked<std::optional<CaptureResampleState>>> resampler;
  std::shared_ptr<Locked<bool>> truncated;
  std::shared_ptr<const BlockCallback> level_callback;
  std::shared_ptr<const BlockCallback> sample_callback;
};

void audio_callback(const float* samples, size_t count, uint32_t sample_rate, void* user_data);

class ScreenCaptureRecorder {
 public:
  ScreenCaptureRecorder(native::screen_capture::TapManager* handle, std::unique_ptr<CallbackContext> context);
  // Stops, destroys the native handle, then frees the context.
  ~ScreenCaptureRecorder();
  ScreenCaptureRecorder(const ScreenCaptureRecorder&) = delete;
  ScreenCaptureRecorder& operator=(const ScreenCaptureRecorder&) = delete;

  Result<> start_segment(bool reset);
  Result<> stop();
  std::vector<float> get_samples() const;

 private:
  native::screen_capture::TapManager* handle_;
  std::unique_ptr<CallbackContext> context_;
};

class SystemAudioRecorder {
 public:
  SystemAudioRecorder() = default;
  ~SystemAudioRecorder();
  SystemAudioRecorder(const SystemAudioRecorder&) = delete;
  SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;

  // Set before initialize.
  void set_level_callback(BlockCallback cb) { level_callback_ = std::make_shared<const BlockCallback>(std::move(cb)); }
  void set_sample_callback(BlockCallback cb) {
    sample_callback_ = std::make_shared<const BlockCallback>(std::move(cb));
  }

  Result<> initialize();
  Result<> start_at();
  Result<std::vector<float>> stop();
  Result<> pause();
  Result<> resume_at();
  bool initialized() const { return inner_ != nullptr; }

 private:
  std::unique_ptr<ScreenCaptureRecorder> inner_;
  std::shared_ptr<Locked<bool>> started_ = std::make_shared<Locked<bool>>();
  std::shared_ptr<const BlockCallback> level_callback_;
  std::shared_ptr<const BlockCallback> sample_callback_;
};

}  // namespace corvale::audio_toolkit::audio::system_audio
