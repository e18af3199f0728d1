#pragma once
// The microphone recorder: one device, one worker thread that owns the input stream, mixes every
// block down to mono, meters it, resamples it to 16 kHz 480-sample frames and hands each frame to
// the frame callback and to speech retention. The owner drives the worker through commands and
// waits for each answer with a time limit.
//
// Threads: the owner's (any), the worker (every callback runs there) and the audio system's
// (input and error callbacks, which never block). Shared between them: capture_enabled, the
// capture-error store, the detector (behind its mutex) and the callbacks (immutable).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/device.h"
#include "audio_toolkit/vad/vad.h"
#include "util/channel.h"
#include "util/result.h"

namespace corvale::audio_toolkit::audio {

using AudioDeviceInfo = device::AudioDeviceInfo;
using SamplesCallback = std::function<void(std::vector<float>)>;

struct SharedDetector {
  std::mutex mu;
  std::unique_ptr<vad::VoiceActivityDetector> detector;
};

// Starting and suspending the device's stream; each answers the stream's error text.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual Result<> start_capture() = 0;
  virtual Result<> suspend_capture() = 0;
};

class StreamCapture : public CaptureControl {
 public:
  explicit StreamCapture(device::Stream& s) : s_(s) {}
  Result<> start_capture() override { return s_.play(); }
  Result<> suspend_capture() override { return s_.pause(); }

 private:
  device::Stream& s_;
};

namespace recorder {

inline constexpr size_t kChunkSamples = 960'000;  // 60 s at 16 kHz
inline constexpr size_t kBands = 16;

struct StartCmd {
  bool retain = false;
  util::Sender<Result<>> reply;
};
struct PauseCmd {
  util::Sender<Result<>> reply;
};
struct ResumeCmd {
  util::Sender<Result<>> reply;
};
struct StopCmd {
  util::Sender<std::vector<float>> reply;
};
struct ShutdownCmd {};
using Cmd = std::variant<StartCmd, PauseCmd, ResumeCmd, StopCmd, ShutdownCmd>;

// Chunk files of the current recording: raw little-endian f32, 16 kHz mono.
struct ChunkState {
  std::optional<std::filesystem::path> chunk_dir;
  std::vector<std::filesystem::path> chunk_paths;
  uint32_t chunk_counter = 0;
  // Deletes the files and the folder, ignoring failures; the counter stays.
  void cleanup();
};

struct Retention {
  bool retain = false;
  std::vector<float> retained;
  ChunkState chunks;
};

// A new recording: retention flag, empty memory, a fresh private folder under temp_root (none when
// temp_root is empty).
void renew_at_start(Retention& r, bool retain, const std::filesystem::path& temp_root);
// Every chunk file in order, then the memory part; the folder is removed.
std::vector<float> gather_at_stop(Retention& r);
// The retention step for one 16 kHz frame.
void handle_frame(std::span<const float> frame, bool recording, Retention& r,
                  const std::shared_ptr<SharedDetector>& detector,
                  const std::shared_ptr<const SamplesCallback>& speech_callback);
// Writes the retained samples as the next chunk file; empties them either way.
void save_chunk(Retention& r);

struct Callbacks {
  std::shared_ptr<const SamplesCallback> level;
  std::shared_ptr<const SamplesCallback> frame;
  std::shared_ptr<const SamplesCallback> speech;
};

struct Consumer {
  uint32_t sample_rate = 16000;
  CaptureControl* stream = nullptr;
  util::Receiver<std::vector<float>>* samples = nullptr;
  util::Receiver<Cmd>* commands = nullptr;
  std::shared_ptr<std::atomic<bool>> capture_enabled;
  std::shared_ptr<SharedDetector> detector;
  Callbacks callbacks;
  std::optional<std::filesystem::path> temp_root;  // none: util::private_temp::process_dir()
};

// The worker's loop; returns on Shutdown or when the sample channel closes.
void run_consumer(Consumer& c);

// The input callback's conversion: interleaved block of the given format to mono f32.
// Answers false for a format the recorder does not accept.
bool mix_down(const device::InputBlock& block, uint16_t channels, std::vector<float>& out);

// The configuration choice: the range nearest 16 kHz, then the cheapest format; earlier wins ties.
std::optional<device::StreamConfig> choose_config(const std::vector<device::SupportedConfigRange>& ranges);

}  // namespace recorder

class AudioRecorder {
 public:
  AudioRecorder();
  // Closes the recorder, so no worker outlives its handle.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Also after `open`: the worker consults the detector's slot frame by frame, so one attached
  // before the first start is used from that recording's first frame.
  AudioRecorder& with_vad(std::unique_ptr<vad::VoiceActivityDetector> detector);
  AudioRecorder& with_level_callback(SamplesCallback cb);
  AudioRecorder& with_frame_callback(SamplesCallback cb);
  AudioRecorder& with_speech_callback(SamplesCallback cb);
  // The host whose default input `open` uses; device::default_host() when not given.
  AudioRecorder& with_host(std::shared_ptr<device::Host> host);
  // Answer waits (5 s for commands, 10 s for stop); shortened by tests of late answers.
  AudioRecorder& with_timeouts(std::chrono::milliseconds command, std::chrono::milliseconds stop);

  Result<> open(device::DevicePtr device = nullptr);
  Result<> start_with_retention(bool retain);
  Result<> pause();
  Result<> resume();
  Result<std::vector<float>> stop();
  Result<> close();
  std::optional<std::string> capture_error() const;

  // The detector's lock, for callers that consult it between recordings.
  std::shared_ptr<SharedDetector> detector() const { return detector_; }

 private:
  struct ErrorStore {
    mutable std::mutex mu;
    std::optional<std::string> error;
  };
  Result<util::Sender<recorder::Cmd>> sender() const;
  void wake_worker() const;
  Result<> command(std::function<recorder::Cmd(util::Sender<Result<>>)> make);

  mutable std::mutex mu_;
  std::optional<util::Sender<recorder::Cmd>> cmd_tx_;
  std::optional<util::Sender<std::vector<float>>> wake_tx_;  // the sample channel, to wake the worker
  device::DevicePtr device_;
  std::shared_ptr<std::atomic<bool>> capture_enabled_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ErrorStore> capture_error_ = std::make_shared<ErrorStore>();
  std::optional<std::thread> worker_;
  std::shared_ptr<SharedDetector> detector_ = std::make_shared<SharedDetector>();
  recorder::Callbacks callbacks_;
  std::shared_ptr<device::Host> host_;
  std::chrono::milliseconds command_timeout_{5000};
  std::chrono::milliseconds stop_timeout_{10000};
};

}  // namespace corvale::audio_toolkit::audio
