/*
 * Runs a recording from microphone and optional call audio through to its consumers. A start opens
 * the stream, which builds the recorders on first use, then tags both sources with the operation
 * id and starts them. From there samples flow on the recorders' own threads through callbacks that
 * look up the current routing and drop what has no id. Pause, stop and cancel act on the recorders
 * from the caller's thread and keep the binding, the two active flags and the clock in step. The
 * level preview runs beside this on a recorder of its own. Helpers ending in _locked expect their
 * caller to hold the matching mutex.
 */
#include "audio/audio.h"

#include <future>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/device.h"
#include "audio_toolkit/vad/silero.h"
#include "audio_toolkit/vad/smoothed.h"
#include "native/screen_capture.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::audio {
namespace device = audio_toolkit::audio::device;
namespace sc = native::screen_capture;
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::audio::audio"); }

using RoutingCell = std::atomic<std::shared_ptr<const AudioRouting>>;
using DetectorResult = Result<std::unique_ptr<audio_toolkit::vad::VoiceActivityDetector>>;

// Runs on a std::async thread while the stream is being built, so it takes the path by argument
// and touches no manager state. A failure comes back as a value through the future.
DetectorResult make_detector(const std::filesystem::path& model) {
  auto silero = audio_toolkit::vad::SileroVad::create(model, 0.3f);
  if (!silero) return fail("Failed to create SileroVad: {}", silero.error().message);
  return std::make_unique<audio_toolkit::vad::SmoothedVad>(std::move(*silero), 15, 15, 2);
}

}  // namespace

bool is_default_device_name(std::string_view name) { return unicode::ascii_iequals(name, "default"); }

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(Deps deps) {
  // A no-op stands in for a missing emit, so the preview callback can call it without a test.
  if (!deps.emit) deps.emit = [](const std::string&, const nlohmann::json&) {};
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<AudioRecordingManager>(new AudioRecordingManager(std::move(deps)));
}

// deps_ is declared before clock_ and so is initialised first; the clock choice reads the member
// because the parameter has been moved from by then.
AudioRecordingManager::AudioRecordingManager(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : util::system_clock()) {
  if (deps_.simulated_system_audio)
    sc::enable_simulated_taps();
  else
    sc::enable_pulse_taps();
}

settings::AppSettings AudioRecordingManager::read_settings() const {
  return deps_.settings ? settings::get_settings(*deps_.settings) : settings::get_default_settings();
}

// cancel_recording closes the stream itself when a recording is bound; the later
// stop_microphone_stream covers a stream that was opened without one.
AudioRecordingManager::~AudioRecordingManager() {
  cancel_recording();
  stop_level_preview();
  stop_microphone_stream();
  {
    std::lock_guard l(system_mu_);
    system_recorder_.reset();
  }
  std::lock_guard l(recorder_mu_);
  recorder_.reset();
}

// Replaces the whole table in one atomic store, so a slot left empty here loses its earlier
// consumer. A callback or set_paused that already loaded the old table finishes its call with it,
// kept alive by its shared pointer.
void AudioRecordingManager::set_routing(AudioRouting routing) {
  routing_->store(std::make_shared<const AudioRouting>(std::move(routing)));
}

// ---------------------------------------------------------------- recordings

bool AudioRecordingManager::try_start_recording(const std::string& binding_id, bool capture_system_audio,
                                                const util::Uuid& operation_id) {
  // Held from the binding test until state_ is written, so two starts at once cannot both find the
  // binding empty.
  std::unique_lock state_lock(state_mu_);
  if (state_.binding_id) return false;

  if (auto opened = start_microphone_stream(); !opened) {
    logger()->error("Failed to open microphone stream: {}", opened.error().message);
    return false;
  }

  bool mic_started = false;
  {
    std::lock_guard l(recorder_mu_);
    if (recorder_) {
      // The id goes in before the start, because the frame callback drops audio that has no id and
      // the first frames would be lost.
      microphone_capture_id_->set(operation_id);
      if (recorder_->start_with_retention(false)) {
        logger()->debug("Microphone recording started for binding {}", binding_id);
        mic_started = true;
      }
    }
  }
  bool system_started = false;
  if (capture_system_audio) {
    std::lock_guard l(system_mu_);
    if (system_recorder_) {
      system_capture_id_->set(operation_id);
      if (system_recorder_->start_at()) {
        logger()->debug("System audio recording started for binding {}", binding_id);
        system_started = true;
      }
    }
  }

  // Call audio that was asked for is required, not best effort: with capture_system_audio true,
  // mic_started true and system_started false, the start fails. The system recorder is stopped
  // here by hand because system_audio_active_ is not set yet, so closing the stream would not stop
  // it. The microphone recorder is ended by that close.
  if ((capture_system_audio && (!mic_started || !system_started)) || (!capture_system_audio && !mic_started)) {
    if (system_started) {
      std::lock_guard l(system_mu_);
      (void)system_recorder_->stop();  // the start is given up, and its call audio with it
    }
    state_lock.unlock();
    stop_microphone_stream();
    return false;
  }

  // Set once the recorders are running; stop_stream_locked reads both flags to decide which
  // recorders still need a stop.
  recording_active_ = true;
  system_audio_active_ = capture_system_audio;
  // Writing the whole record also clears a paused flag left by an earlier recording, since stop
  // and cancel reset only the binding.
  state_ = RecordingState{binding_id, capture_system_audio, false, operation_id};
  {
    std::lock_guard l(clock_mu_);
    clock_.start();
  }
  if (capture_system_audio)
    logger()->info("Dual capture started: microphone + system audio for binding {}", binding_id);
  else
    logger()->info("Microphone-only recording started for binding {}", binding_id);
  return true;
}

// Serves both a pause and the end of a recording, so a recording that is stopped while paused
// pauses the clock a second time. Callers hold state_mu_, which keeps clock and state changes in
// the same order.
void AudioRecordingManager::fold_clock() {
  std::lock_guard l(clock_mu_);
  clock_.pause();
}

RecordingStopOutcome AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                           const util::Uuid& operation_id) {
  {
    // Test and clear happen under one lock. A late stop carrying an earlier operation id leaves
    // the current recording alone, even when the binding name is the same.
    std::lock_guard l(state_mu_);
    if (!state_.binding_id || !state_.operation_id || *state_.operation_id != operation_id ||
        *state_.binding_id != binding_id)
      return RecordingStopOutcome::not_active();
    state_.binding_id.reset();
    fold_clock();
  }
  // capture_error takes recorder_mu_ itself, so it must be called before the block below locks
  // that non-recursive mutex. The latest problem wins: a capture error is replaced by a failed
  // microphone stop, and that by a failed system stop. None of them prevents the remaining steps.
  std::optional<std::string> warning = capture_error();
  {
    std::lock_guard l(recorder_mu_);
    if (recorder_) {
      if (auto r = recorder_->stop(); !r) {
        logger()->error("Microphone stop() failed: {}", r.error().message);
        warning = r.error().message;
      }
    }
  }
  if (system_audio_active_) {
    std::lock_guard l(system_mu_);
    if (system_recorder_) {
      if (auto r = system_recorder_->stop(); !r) {
        logger()->error("System audio stop() failed: {}", r.error().message);
        warning = r.error().message;
      }
    }
  }
  // The recorders are stopped already; the stream closes without stopping them twice.
  recording_active_ = false;
  system_audio_active_ = false;
  stop_microphone_stream();
  return warning ? RecordingStopOutcome::with_warning(*warning) : RecordingStopOutcome::stopped();
}

// Ends whatever recording is bound, with no id to match, and does nothing when none is. Unlike
// stop_recording it reports no outcome.
void AudioRecordingManager::cancel_recording() {
  {
    std::lock_guard l(state_mu_);
    if (!state_.binding_id) return;
    state_.binding_id.reset();
    fold_clock();
  }
  // A cancelled recording's samples are not wanted, so neither is a stop failure.
  {
    std::lock_guard l(recorder_mu_);
    if (recorder_) (void)recorder_->stop();
  }
  if (system_audio_active_) {
    std::lock_guard l(system_mu_);
    if (system_recorder_) (void)system_recorder_->stop();
  }
  recording_active_ = false;
  system_audio_active_ = false;
  stop_microphone_stream();
}

Result<> AudioRecordingManager::set_paused(bool paused, const util::Uuid& operation_id) {
  std::lock_guard state_lock(state_mu_);
  if (!state_.binding_id) return fail("No visit is recording.");
  if (!state_.operation_id || *state_.operation_id != operation_id) return fail("The active visit has changed.");
  // Asking for the state already in force succeeds without reaching the recorders, so a repeated
  // pause does not align the chunk boundary twice.
  if (state_.paused == paused) return {};
  std::lock_guard recorder_lock(recorder_mu_);
  if (!recorder_) return fail("Microphone is unavailable.");

  // One snapshot serves the whole call, so a set_routing in between cannot mix slots of two
  // tables.
  const auto route = routing();
  // An empty slot counts as not active. While the cloud session is active, the chunked session's
  // pause and resume hooks below are skipped.
  const bool cloud_active = route->cloud_is_active && route->cloud_is_active();

  if (paused) {
    // The microphone's result is kept rather than returned at once, so the system recorder is
    // paused as well even if this fails.
    auto mic = recorder_->pause();
    Result<> system = {};
    {
      std::lock_guard l(system_mu_);
      if (system_audio_active_ && system_recorder_) system = system_recorder_->pause();
    }
    // The visit counts as paused even when a recorder reported an error, and the clock stops with
    // it. The boundary is aligned after both recorders were asked to pause. If both failed, the
    // microphone's error is the one returned.
    state_.paused = true;
    fold_clock();
    if (!cloud_active && route->align_mixed_boundary) route->align_mixed_boundary(operation_id);
    if (!mic) return mic;
    return system;
  }

  // Asked before either recorder is touched, so a refusal leaves everything paused.
  if (!cloud_active && route->ensure_can_resume) {
    if (auto r = route->ensure_can_resume(operation_id); !r) return r;
  }
  // Call audio resumes ahead of the microphone. If it fails, the microphone has not been resumed
  // yet and only the error needs returning.
  if (system_audio_active_) {
    std::lock_guard l(system_mu_);
    if (!system_recorder_) return fail("Call audio is unavailable.");
    if (auto r = system_recorder_->resume_at(); !r) return r;
  }
  if (auto r = recorder_->resume(); !r) {
    // Back to paused as far as the recorders allow; the answer reports the resume's failure.
    (void)recorder_->pause();
    {
      std::lock_guard l(system_mu_);
      if (system_recorder_) (void)system_recorder_->pause();
    }
    return fail("Couldn\u2019t resume the microphone. Your visit is still paused. {}", r.error().message);
  }
  // Reached once the needed recorders have resumed; the early returns above leave paused set and
  // the clock at rest.
  state_.paused = false;
  if (!cloud_active && route->resume_capture) route->resume_capture(operation_id);
  {
    std::lock_guard l(clock_mu_);
    clock_.resume();
  }
  return {};
}

bool AudioRecordingManager::is_recording() const { return recording_active_; }

bool AudioRecordingManager::is_paused() const {
  std::lock_guard l(state_mu_);
  // The paused flag outlives a stop, so it counts only while a binding is set.
  return state_.binding_id.has_value() && state_.paused;
}

// Goes through is_paused, which locks state_mu_, so it must not be called with that mutex held.
bool AudioRecordingManager::is_capturing_system_audio() const {
  if (!system_audio_active_) return false;
  return !is_paused();
}

std::optional<std::string> AudioRecordingManager::capture_error() const {
  std::lock_guard l(recorder_mu_);
  return recorder_ ? recorder_->capture_error() : std::nullopt;
}

uint64_t AudioRecordingManager::elapsed_seconds() const {
  std::lock_guard l(clock_mu_);
  // The cast drops the fraction: 59.9 s of recording reads as 59.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()).count());
}

std::optional<std::string> AudioRecordingManager::active_binding_id() const {
  std::lock_guard l(state_mu_);
  return state_.binding_id;
}

// Gives the name stored by the last successful opening, or none if that device reported no name.
// Closing the stream does not clear it.
std::optional<std::string> AudioRecordingManager::active_microphone() const {
  std::lock_guard l(active_mic_mu_);
  return active_microphone_;
}

bool AudioRecordingManager::has_system_recorder() const {
  std::lock_guard l(system_mu_);
  return system_recorder_ != nullptr;
}

// ---------------------------------------------------------------- the microphone stream

Result<> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard l(stream_mu_);
  return start_stream_locked();
}

// Needs stream_mu_ held. recorder_ is filled only here, under that lock, so the test that launches
// the detector and the later one that makes a fresh recorder agree: a pending detector exists
// exactly when fresh does.
Result<> AudioRecordingManager::start_stream_locked() {
  if (stream_open_) {
    logger()->debug("Microphone stream already active");
    return {};
  }
  const auto began = std::chrono::steady_clock::now();
  // The speech detector is made at the first opening, so a program never asked to listen never
  // maps ONNX Runtime (some 30 MB with its operator tables); its model loads (60-90 ms in a new
  // process) while the devices are listed and the stream is built.
  std::future<DetectorResult> pending_detector;
  {
    std::lock_guard l(recorder_mu_);
    // With both launch policies allowed, the load may run on its own thread or be deferred until
    // get() in attach_detector.
    if (!recorder_)
      pending_detector = std::async(std::launch::async | std::launch::deferred, make_detector,
                                    deps_.resource_dir / "models" / "silero_vad_v4.onnx");
  }
  const auto settings = read_settings();
  // Asking for availability asks the sound server; a press does not wait for a line nobody reads.
  if (logger()->should_log(spdlog::level::debug))
    logger()->debug("System audio settings check: enabled={}, available={}", settings.system_audio_enabled,
                    sc::screen_capture_is_available());

  // The tests run left to right and stop at the first false, so the sound server is not asked when
  // the settings turn call audio off. A recorder made once is kept, even if the setting is turned
  // off later. If initialize fails, the stream still opens with the microphone alone and the next
  // opening tries again.
  if (settings.ai_scribe_enabled && settings.system_audio_enabled && sc::screen_capture_is_available() &&
      sc::screen_capture_check_permission()) {
    std::lock_guard l(system_mu_);
    if (!system_recorder_) {
      auto rec = std::make_unique<SystemAudioRecorder>();
      // The callbacks hold the routing weakly and the capture id by shared pointer, not the
      // manager itself, so they add no ownership cycle and need none of its locks.
      std::weak_ptr<RoutingCell> routing_weak = routing_;
      auto id = system_capture_id_;
      rec->set_level_callback([routing_weak, id](std::vector<float> levels) {
        auto cell = routing_weak.lock();
        auto op = id->get();
        if (!cell || !op) return;
        auto route = cell->load();
        if (route->emit_levels) route->emit_levels(*op, AudioSource::System, std::move(levels));
      });
      // System samples go straight to the chunked session; unlike microphone frames they are not
      // offered to the cloud slot.
      rec->set_sample_callback([routing_weak, id](std::vector<float> samples) {
        auto cell = routing_weak.lock();
        auto op = id->get();
        if (!cell || !op) return;
        auto route = cell->load();
        if (!route->add_mixed_audio) return;
        if (auto r = route->add_mixed_audio(std::move(samples), AudioSource::System, *op); !r)
          logger()->error("Failed to add system mixed audio: {}", r.error().message);
      });
      if (rec->initialize()) {
        system_recorder_ = std::move(rec);
        logger()->info("System audio recorder initialized successfully");
      }
    }
  }

  std::lock_guard recorder_lock(recorder_mu_);
  // A new recorder takes the slot only with its detector: given up (the detector failed, or an
  // exception) it closes with its handle, and the next opening builds both again. The detector's
  // failure comes first, as it would had the detector been built before the device was chosen.
  std::unique_ptr<AudioRecorder> fresh = recorder_ ? nullptr : new_microphone_recorder();
  // Refers to the recorder object, not to the pointer holding it, so it stays valid when fresh is
  // moved into recorder_.
  AudioRecorder& recorder = fresh ? *fresh : *recorder_;
  // Runs on each path out of device choice and opening. Thus a missing device still leaves a
  // complete recorder behind, and the next attempt need not load the model again. With an existing
  // recorder it does nothing, as there is no future to read.
  auto attach_detector = [&]() -> Result<> {
    if (!fresh) return {};
    auto made = pending_detector.get();
    if (!made) return std::unexpected(made.error());
    fresh->with_vad(std::move(*made));
    recorder_ = std::move(fresh);
    return {};
  };

  device::DevicePtr chosen;
  std::optional<Result<>> device_error;
  // A named microphone that is gone is an error, not a reason to fall back to the default one. A
  // setting of "Default" or none at all takes the other branch.
  if (settings.selected_microphone && !is_default_device_name(*settings.selected_microphone)) {
    auto found = device::find_input_device(*settings.selected_microphone);
    if (!found) device_error = std::unexpected(found.error());
    else if (!*found) device_error = fail("Selected microphone is unavailable. Choose another input.");
    else chosen = *found;
  } else {
    chosen = device::default_host()->default_input_device();
    if (!chosen) device_error = fail("No microphone is available.");
  }
  if (device_error) {
    if (auto attached = attach_detector(); !attached) return attached;
    return *device_error;
  }

  std::optional<std::string> name;
  if (auto n = chosen->name()) name = *n;
  // The result is held until the detector is attached, so a detector failure is reported ahead of
  // an opening failure.
  auto opened = recorder.open(chosen);
  if (auto attached = attach_detector(); !attached) return attached;
  if (!opened) return fail("Failed to open recorder: {}", opened.error().message);

  // Set after everything has succeeded; a failed opening leaves it false, so the next start tries
  // again instead of returning early as already active.
  stream_open_ = true;
  {
    std::lock_guard l(active_mic_mu_);
    active_microphone_ = name;
  }
  bool dual = false;
  {
    // Taking system_mu_ while recorder_mu_ is held follows the lock order; the reverse nesting
    // could deadlock.
    std::lock_guard l(system_mu_);
    dual = system_recorder_ != nullptr;
  }
  logger()->info("Audio stream initialized in {} - {}",
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began),
                 dual ? "with system audio (dual capture)" : "microphone only");
  return {};
}

std::unique_ptr<AudioRecorder> AudioRecordingManager::new_microphone_recorder() const {
  auto rec = std::make_unique<AudioRecorder>();
  std::weak_ptr<RoutingCell> routing_weak = routing_;
  auto id = microphone_capture_id_;
  rec->with_frame_callback([routing_weak, id](std::vector<float> frame) {
    auto cell = routing_weak.lock();
    auto op = id->get();
    if (!cell || !op) return;
    auto route = cell->load();
    // The cloud session sees the frame as a view and answers whether it took it. Only a declined
    // frame moves on to the chunked session, so a frame does not reach both.
    if (route->cloud_feed_audio && route->cloud_feed_audio(frame)) return;
    if (!route->add_mixed_microphone_audio) return;
    if (auto r = route->add_mixed_microphone_audio(std::move(frame), *op); !r)
      logger()->error("Failed to add microphone mixed audio: {}", r.error().message);
  });
  rec->with_level_callback([routing_weak, id](std::vector<float> levels) {
    auto cell = routing_weak.lock();
    auto op = id->get();
    if (!cell || !op) return;
    auto route = cell->load();
    if (route->emit_levels) route->emit_levels(*op, AudioSource::Microphone, std::move(levels));
  });
  return rec;
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard l(stream_mu_);
  stop_stream_locked();
}

// Needs stream_mu_ held, and does nothing on a closed stream, so the several routes that end a
// recording may each call it. After stop_recording the flags are already false and the recorder is
// just closed; the recorder objects stay for the next opening.
void AudioRecordingManager::stop_stream_locked() {
  if (!stream_open_) return;
  const bool was_recording = recording_active_;
  const bool was_system = system_audio_active_;
  {
    std::lock_guard l(recorder_mu_);
    // A recording still running here is given up with its stream: nothing waits for its samples.
    if (recorder_) {
      if (was_recording) (void)recorder_->stop();
      (void)recorder_->close();
    }
  }
  if (was_system) {
    std::lock_guard l(system_mu_);
    if (system_recorder_) (void)system_recorder_->stop();
  }
  recording_active_ = false;
  system_audio_active_ = false;
  stream_open_ = false;
  // Cleared after the recorders are stopped and closed, so audio delivered during the stop still
  // carries its id. Anything arriving later is dropped.
  microphone_capture_id_->set(std::nullopt);
  system_capture_id_->set(std::nullopt);
  logger()->debug("Microphone stream stopped");
}

bool AudioRecordingManager::is_stream_open() const {
  std::lock_guard l(stream_mu_);
  return stream_open_;
}

// Keeps stream_mu_ across the close and the reopening, so no other caller can open the stream in
// between. The reopening reads the settings again and so finds the new device; if it fails, the
// stream stays closed. A closed stream needs nothing, as its next opening reads the selection.
Result<> AudioRecordingManager::update_selected_device() {
  std::lock_guard l(stream_mu_);
  if (!stream_open_) return {};
  stop_stream_locked();
  return start_stream_locked();
}

Result<> AudioRecordingManager::update_mode(MicrophoneMode mode) {
  std::lock_guard state_lock(state_mu_);
  {
    std::lock_guard l(mode_mu_);
    mode_ = mode;
  }
  // state_mu_ is still held, so no recording can begin between this test and the close. A bound
  // recording keeps its stream.
  if (!state_.binding_id) stop_microphone_stream();
  return {};
}

// ---------------------------------------------------------------- the level preview

Result<> AudioRecordingManager::start_level_preview(const std::string& preview_id,
                                                    const std::optional<std::string>& device_name) {
  std::lock_guard l(preview_mu_);
  // The same id counts as the same preview, even if device_name differs; switching microphones
  // takes a new id.
  if (preview_ && preview_->first == preview_id) return {};
  if (is_recording()) return fail("Finish recording before trying the microphone preview.");
  // The old preview is closed before the new device is opened, so a failure further down leaves no
  // preview at all.
  stop_preview_locked();

  auto rec = std::make_unique<AudioRecorder>();
  // Captures copies of emit and the id, not the manager, because it runs on the preview recorder's
  // thread.
  rec->with_level_callback([emit = deps_.emit, preview_id](std::vector<float> levels) {
    emit("mic-preview-level", nlohmann::json{{"previewId", preview_id}, {"levels", levels}});
  });

  // An explicit device name wins over the selected microphone in the settings; without either, the
  // system default is used.
  std::optional<std::string> name = device_name;
  if (!name) name = read_settings().selected_microphone;
  device::DevicePtr chosen;
  if (!name || is_default_device_name(*name)) {
    chosen = device::default_host()->default_input_device();
    // With no default input the recorder's own opening answers why.
  } else {
    // Two layers of answer: an error means the lookup failed, while a null device means nothing
    // matched the name.
    auto found = device::find_input_device(*name);
    if (!found) return std::unexpected(found.error());
    chosen = *found;
    if (!chosen) return fail("Selected microphone is unavailable.");
  }
  if (auto r = rec->open(chosen); !r) return r;
  if (auto r = rec->start_with_retention(false); !r) {
    (void)rec->close();  // the start's failure is the answer
    return r;
  }
  // Stored last, so preview_id() names a preview only once its recorder is running.
  preview_.emplace(preview_id, std::move(rec));
  return {};
}

void AudioRecordingManager::stop_preview_locked() {
  if (!preview_) return;
  auto taken = std::move(preview_);
  // Moving from an optional leaves it engaged with an emptied value; without this reset, preview_
  // would still look active and hold a null recorder.
  preview_.reset();
  (void)taken->second->close();  // a preview keeps nothing, so its close has nothing to report
}

void AudioRecordingManager::stop_level_preview() {
  std::lock_guard l(preview_mu_);
  stop_preview_locked();
}

void AudioRecordingManager::stop_level_preview_request(const std::string& preview_id) {
  std::lock_guard l(preview_mu_);
  // A late request for preview P does nothing once preview Q has replaced it.
  if (preview_ && preview_->first == preview_id) stop_preview_locked();
}

std::optional<std::string> AudioRecordingManager::preview_id() const {
  std::lock_guard l(preview_mu_);
  if (!preview_) return std::nullopt;
  return preview_->first;
}

}  // namespace corvale::audio
