#pragma once
// The one manager of the audio devices of a recording: the microphone recorder and the system-audio
// recorder, bound to at most one recording at a time (a binding id such as "transcribe" or
// "workspace", and the recording's operation id). It also opens and closes the microphone stream,
// routes captured audio to its consumers and runs the walkthrough's level preview.
//
// Owner: set-up builds one manager first of all and registers it as managed state. The recorders
// are made at the first opening of the stream and kept (the microphone recorder's speech detector
// loads its model beside that opening); the destructor cancels the recording, stops the preview,
// closes the stream and then destroys both recorders, so no recorder thread outlives it.
//
// A recording (binding = RecordingState::binding_id, stream = the microphone stream):
//   IDLE       no binding, stream closed
//   OPEN       no binding, stream open
//   RECORDING  binding set, recorders capturing, capture clock running
//   PAUSED     binding set, recorders paused, capture clock at rest
//
//   IDLE|OPEN -> RECORDING      [try_start_recording: opens the stream when it is closed, sets the
//                                capture ids, starts the recorders and the clock]
//   IDLE|OPEN -> IDLE           [try_start_recording failing: false, the stream closed again]
//   IDLE -> OPEN                [start_microphone_stream]
//   OPEN -> OPEN                [update_selected_device: closed, reopened on the selected device]
//   OPEN -> IDLE                [stop_microphone_stream, update_mode]
//   RECORDING -> PAUSED         [set_paused(true)]
//   PAUSED -> RECORDING         [set_paused(false); a failed resume stays PAUSED]
//   RECORDING|PAUSED -> IDLE    [stop_recording (its binding and operation id), cancel_recording]
// The preview: none -> preview P [start_level_preview(P), refused while recording];
// P -> Q [start_level_preview(Q), P closed first]; P -> none [stop_level_preview,
// stop_level_preview_request(P), the destructor].
//
// Invariants:
//   1. At most one recording: while a binding is set, try_start_recording answers false and
//      changes nothing.
//   2. stop_recording acts only for the bound binding id and operation id (anything else answers
//      NotActive); stop and cancel clear the binding first, under the state lock, so of two stops
//      of one recording exactly one stops it.
//   3. The capture clock runs only in RECORDING; elapsed_seconds() counts recording time only.
//   4. Captured audio reaches the routing only while a capture id is set: set by a start, cleared
//      when the stream closes.
//   5. Every end of a recording (stop, cancel, failed start) closes the microphone stream.
//   6. is_recording() reads recording_active, not the binding: during a stop it stays true until
//      the recorders have stopped, after active_binding_id() already answers none.
// update_selected_device() with a recording bound would stop its recorders and leave it bound:
// it is called only while nothing records (set_selected_microphone checks companion::ensure_idle).
//
// Lock order (each field has its own lock): state, mode, stream_open, recorder, system_recorder,
// then at most one leaf (recording_active, system_audio_active, capture_clock, active_microphone,
// microphone_capture_id, system_capture_id) at a time. preview is taken alone, with
// recording_active as its only leaf. Callers holding the companion mutex or the user session's
// lock come before all of these. The settings are read (the store's lock) under stream_open and
// under preview.
//
// Threads: any caller's thread (the dictation start and stop, the companion and audio commands,
// the chunked session's backlog and out-of-sync pauses on the blocking pool). The microphone
// recorder's start, pause and resume wait up to 5 s for its worker's answer, its stop up to 10 s,
// and closing the stream joins that worker. try_start_recording holds the state lock across
// opening the stream and starting the recorders; set_paused holds state and recorder across its
// recorder calls; stop_recording and cancel_recording release state before stopping the recorders.
//
// The routing callbacks run on the recorder's worker and on the tap's I/O thread; they read one
// capture id each and take no other lock of the manager, so the worker can always answer the
// commands sent to it while state and recorder are held. set_paused calls cloud_is_active,
// align_mixed_boundary, ensure_can_resume and resume_capture on its caller's thread with state and
// recorder held: a consumer's lock comes after those two, and code holding it may call only the
// leaf readers is_recording() and elapsed_seconds() of this manager. The preview's level callback
// emits "mic-preview-level" on the preview recorder's worker.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_toolkit/audio/recorder.h"
#include "audio_toolkit/audio/system_audio.h"
#include "audio/capture_clock.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace corvale::audio {

using audio_toolkit::audio::AudioRecorder;
using audio_toolkit::audio::system_audio::SystemAudioRecorder;
using capture_clock::CaptureClock;

enum class MicrophoneMode { OnDemand };

// A device selection of "default" in any ASCII letter case stands for the system default device.
bool is_default_device_name(std::string_view name);

// Stopping and cancelling clear only binding_id; readers test it first.
struct RecordingState {
  std::optional<std::string> binding_id;
  bool capture_system_audio = false;
  bool paused = false;
  std::optional<util::Uuid> operation_id;
};

struct RecordingStopOutcome {
  enum class Kind { NotActive, Stopped, StoppedWithWarning };
  Kind kind = Kind::NotActive;
  std::string warning;  // StoppedWithWarning only

  static RecordingStopOutcome not_active() { return {}; }
  static RecordingStopOutcome stopped() { return {Kind::Stopped, {}}; }
  static RecordingStopOutcome with_warning(std::string w) { return {Kind::StoppedWithWarning, std::move(w)}; }
  bool operator==(const RecordingStopOutcome&) const = default;
};

enum class AudioSource { Microphone = 0, System = 1 };

// Where captured audio goes. The consumers (cloud dictation, the chunked session, the overlay) fill
// their slots when they are built; an empty slot means that consumer is absent.
struct AudioRouting {
  // The cloud session: is it the active road, and does it take these samples.
  std::function<bool()> cloud_is_active;
  std::function<bool(std::span<const float>)> cloud_feed_audio;
  // The chunked session.
  std::function<Result<>(std::vector<float>, const util::Uuid&)> add_mixed_microphone_audio;
  std::function<Result<>(std::vector<float>, AudioSource, const util::Uuid&)> add_mixed_audio;
  std::function<void(const util::Uuid&)> align_mixed_boundary;
  std::function<Result<>(const util::Uuid&)> ensure_can_resume;
  std::function<void(const util::Uuid&)> resume_capture;
  // The overlay's level meters.
  std::function<void(const util::Uuid&, AudioSource, std::vector<float>)> emit_levels;
};

class AudioRecordingManager {
 public:
  struct Deps {
    settings::SettingsStore* settings = nullptr;  // read at every stream and preview start; none: the defaults
    std::filesystem::path resource_dir = {};      // required: holds the speech detector's model
    // The simulated platform plays its own system-audio tap; otherwise the sound server's monitor
    // is recorded.
    bool simulated_system_audio = false;
    // "mic-preview-level", from the preview's capture thread; none: dropped.
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit = {};
    util::Clock* clock = nullptr;  // the capture clock's; none: the system clock
  };

  // Idle: no recording, no stream open.
  static std::shared_ptr<AudioRecordingManager> create(Deps deps);
  // Stops the recording, the preview and the stream, so no recorder thread outlives the manager.
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // Recordings.
  bool try_start_recording(const std::string& binding_id, bool capture_system_audio, const util::Uuid& operation_id);
  RecordingStopOutcome stop_recording(const std::string& binding_id, const util::Uuid& operation_id);
  void cancel_recording();
  Result<> set_paused(bool paused, const util::Uuid& operation_id);

  bool is_recording() const;
  bool is_paused() const;
  bool is_capturing_system_audio() const;
  std::optional<std::string> capture_error() const;
  uint64_t elapsed_seconds() const;
  std::optional<std::string> active_binding_id() const;
  std::optional<std::string> active_microphone() const;
  bool has_system_recorder() const;

  // The microphone as a device.
  Result<> start_microphone_stream();
  void stop_microphone_stream();
  bool is_stream_open() const;
  Result<> update_selected_device();
  Result<> update_mode(MicrophoneMode mode);

  // The walkthrough's level preview.
  Result<> start_level_preview(const std::string& preview_id, const std::optional<std::string>& device_name);
  void stop_level_preview();
  void stop_level_preview_request(const std::string& preview_id);
  std::optional<std::string> preview_id() const;

  void set_routing(AudioRouting routing);

  struct CaptureId {
    mutable std::mutex mu;
    std::optional<util::Uuid> id;
    std::optional<util::Uuid> get() const {
      std::lock_guard l(mu);
      return id;
    }
    void set(std::optional<util::Uuid> v) {
      std::lock_guard l(mu);
      id = v;
    }
  };

 private:
  explicit AudioRecordingManager(Deps deps);
  settings::AppSettings read_settings() const;
  Result<> start_stream_locked();
  std::unique_ptr<AudioRecorder> new_microphone_recorder() const;  // with its routing, no detector yet
  void stop_stream_locked();
  void stop_preview_locked();
  void fold_clock();
  std::shared_ptr<const AudioRouting> routing() const { return routing_->load(); }

  Deps deps_;

  mutable std::mutex state_mu_;
  RecordingState state_;
  mutable std::mutex mode_mu_;
  MicrophoneMode mode_ = MicrophoneMode::OnDemand;
  mutable std::mutex stream_mu_;
  bool stream_open_ = false;
  mutable std::mutex recorder_mu_;
  std::unique_ptr<AudioRecorder> recorder_;
  mutable std::mutex system_mu_;
  std::unique_ptr<SystemAudioRecorder> system_recorder_;
  mutable std::mutex preview_mu_;
  std::optional<std::pair<std::string, std::unique_ptr<AudioRecorder>>> preview_;

  std::atomic<bool> recording_active_{false};
  std::atomic<bool> system_audio_active_{false};
  mutable std::mutex clock_mu_;
  CaptureClock clock_;
  mutable std::mutex active_mic_mu_;
  std::optional<std::string> active_microphone_;
  std::shared_ptr<CaptureId> microphone_capture_id_ = std::make_shared<CaptureId>();
  std::shared_ptr<CaptureId> system_capture_id_ = std::make_shared<CaptureId>();

  std::shared_ptr<std::atomic<std::shared_ptr<const AudioRouting>>> routing_ =
      std::make_shared<std::atomic<std::shared_ptr<const AudioRouting>>>(std::make_shared<const AudioRouting>());
};

}  // namespace corvale::audio
