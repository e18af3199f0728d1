#pragma once
// The local road of one recording: a chunked session cuts the recording's 16 kHz audio into speech
// windows, persists each window in the temporary folder, transcribes it as one job on the single
// inference worker and, at the stop, merges the texts in sequence order into one transcript whose
// gaps are marked, never silently dropped. Mixed sessions combine the microphone and the sound of
// other applications; a session pauses itself when transcription falls behind or the two sources
// drift apart, and refuses a resume that would lose audio.
//
//   auto chunked = ChunkedTranscriptionManager::create({.app = app, .transcription = engine});
//   auto id = chunked->start_session(context);               // the dictation start
//   chunked->add_mixed_microphone_audio(frame, capture_id);  // the recorder's frame callback
//   auto transcript = chunked->finalize_session(context);    // the stop task
//   chunked->shutdown();                                     // the application's exit
//
// Owner: set-up builds one instance from the shared TranscriptionManager and registers it as
// managed state; it owns the inference worker and a recording-timer thread per session, all joined
// by shutdown() (the destructor calls it).
//
// Session states:
//   none -> active                 [start_session, start_mixed_session]
//   active -> paused               [align_mixed_boundary, from AudioRecordingManager::set_paused]
//   paused -> active               [resume_capture, once ensure_can_resume allows it]
//   active|paused -> none          [finalize_session (flush, wait, merge), cancel_matching_session,
//                                   a new start, finalize with a context no longer current]
// Invariants: (1) at most one session; a new one cancels the old one silently. (2) a sequence ends
// in `completed` (its text stored) or `failed`, or in neither when its job went stale; finishing
// marks both of the last as gaps. (3) `interrupted` only goes from false to true and forbids a
// resume. (4) finishing waits until every persisted job of the session has been dropped.
//
// Threads: the recorder's frame callback and the system-audio callback (intake), the dictation
// start and stop, the cancel routine and the exit (setup::end_work), the inference worker (jobs), the session's timer,
// and the runtime's blocking pool (backlog and out-of-sync pauses, which call
// AudioRecordingManager::set_paused and so re-enter align_mixed_boundary: never run under the slot).
//
// Locks: the session slot, then either the pending-jobs map or the inference queue's lock, never
// those two together; nothing takes the slot while holding either. The slot may be held while
// calling UserSession::is_current, AudioRecordingManager::elapsed_seconds and
// StreamingTranscriptionManager::expect_phrase, never while transcribing or calling the companion.
// Surfaces callbacks run without the slot and must not call back into this manager.
//
// Texts: "Transcription is shutting down"; "Speech detector unavailable"; "Silero VAD error: {}";
// "Incomplete persisted audio"; "Invalid deferred audio duration"; "This recording has changed";
// "Audio capture was interrupted. Finish this visit to preserve the transcript, then start a new
// recording."; "Transcription is still catching up. Wait for processing to finish, then resume.".
//
// Files: "corvale_transcription_{session}_{sequence}.raw" (4-byte little-endian floats, written as
// ".raw.partial" and renamed) and ".job.json" (the window's timing) in the temporary folder, created
// owner-only; every one is deleted when its job is dropped or the session ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_toolkit/speech_windows.h"
#include "audio_toolkit/vad/silero.h"
#include "audio/audio.h"
#include "engines/inference_queue.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/uuid.h"

namespace corvale::host {
class App;
}

namespace corvale::chunked_transcription {

using audio::AudioSource;
using audio_toolkit::speech_windows::JobTiming;
using audio_toolkit::speech_windows::SpeechWindows;
using inference_queue::CancellationToken;
using transcription::TranscriptionManager;
using transcription::TranscriptionOptions;
using user_session::OperationContext;

inline constexpr size_t kMixedSourceRoom = 80000;  // 5 s of one source waiting for the other

// The outstanding final jobs of each session, which finishing waits for.
struct PendingJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, uint64_t> counts;

  uint64_t count(const std::string& session_id);
};

// One outstanding final job. Dropping it armed lowers the session's count and wakes the waiters.
class PendingJob {
 public:
  PendingJob(std::string session_id, std::shared_ptr<PendingJobs> jobs)
      : session_id_(std::move(session_id)), jobs_(std::move(jobs)), armed_(true) {}
  PendingJob(PendingJob&& other) noexcept;
  PendingJob& operator=(PendingJob&& other) noexcept;
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;
  ~PendingJob() { release(); }

  void disarm() { armed_ = false; }

 private:
  void release();
  std::string session_id_;
  std::shared_ptr<PendingJobs> jobs_;
  bool armed_ = false;
};

struct InMemoryAudio {
  std::vector<float> samples;
};
struct PersistedAudio {
  std::filesystem::path path;
  JobTiming timing;
};
using JobAudio = std::variant<InMemoryAudio, PersistedAudio>;

// A final job (persisted window) or a preview (the open window's samples). Dropping a final job
// with cleanup_files set deletes its sample and timing files, then drops its guard.
class InferenceJob {
 public:
  InferenceJob(std::string session_id, OperationContext context, TranscriptionOptions options, JobAudio audio,
               std::optional<PendingJob> pending, CancellationToken cancel, uint32_t sequence);
  InferenceJob(InferenceJob&& other) noexcept;
  InferenceJob& operator=(InferenceJob&& other) noexcept;
  InferenceJob(const InferenceJob&) = delete;
  InferenceJob& operator=(const InferenceJob&) = delete;
  ~InferenceJob();

  const std::string& session_id() const { return session_id_; }
  CancellationToken cancellation_token() const { return cancel_; }
  std::chrono::nanoseconds audio_duration() const;
  bool is_final() const { return std::holds_alternative<PersistedAudio>(audio_); }

  // Drops the job later without touching its files or its count: it waits on disk for a reload.
  void keep_on_disk();

  OperationContext context;
  TranscriptionOptions options;
  const JobAudio& audio() const { return audio_; }
  uint32_t sequence = 0;

 private:
  void clean_up();
  std::string session_id_;
  JobAudio audio_;
  std::optional<PendingJob> pending_;
  CancellationToken cancel_;
  bool cleanup_files_ = true;
};

struct TranscriptChunk {
  std::string text;
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds end{0};
  uint32_t sequence = 0;
};

struct FinalizedTranscript {
  std::string text;
  bool incomplete = false;
};

// What an exit takes from a session that is still recording: its context and the transcript so
// far, with the untranscribed windows marked as gaps.
struct UnfinishedTranscript {
  OperationContext context;
  std::string text;
};

struct ChunkedSession {
  std::string id;
  OperationContext context;
  std::vector<float> audio_buffer;
  std::vector<float> mic_buffer;
  std::vector<float> system_buffer;
  std::vector<TranscriptChunk> chunks;
  SpeechWindows windows;
  std::unique_ptr<audio_toolkit::vad::SileroVad> vad;
  TranscriptionOptions options;
  std::optional<uint32_t> deferred_from;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point last_preview_at;
  std::set<uint32_t> dispatched;
  std::set<uint32_t> completed;
  std::set<uint32_t> failed;
  CancellationToken cancel;
  // The token of the open window's previews, queued or running; not the session's: a preview is
  // stopped once its window is dispatched, so that it never keeps the worker from that window's
  // final job. The queue cancels it with the session.
  CancellationToken preview_cancel;
  uint32_t next_sequence = 0;
  bool mixed = false;
  bool active = true;
  bool paused = false;
  bool backlog_requested = false;
  bool interrupted = false;
  bool finalizing = false;  // a stop task waits in finalize_session for the session's jobs

  // The chunks' texts in sequence order, single spaces, trimmed.
  static std::string get_full_transcript(const std::vector<TranscriptChunk>& chunks);
};

struct ChunkPaths {
  std::filesystem::path partial;  // ".raw.partial"
  std::filesystem::path samples;  // ".raw"
  std::filesystem::path timing;   // ".job.json"
};
ChunkPaths chunk_paths(const std::filesystem::path& temp_dir, const std::string& session_id, uint32_t sequence);

// "{:02}:{:02}" of whole minutes (not capped at 59) and the remaining seconds.
std::string format_elapsed(uint64_t seconds);

// What the sessions show outside the back end. Set-up connects them to the companion, the tray and
// the overlay; an empty slot skips that call. None is called with the slot held.
struct Surfaces {
  std::function<void(const OperationContext&, uint32_t sequence, const std::string& text, bool finalized)>
      update_transcript;
  std::function<void(const OperationContext&)> preview_failed;
  std::function<void(const OperationContext&, const std::string& message)> report_recording_error;
  std::function<void(const OperationContext&, bool on)> set_transcription_backlog;
  std::function<void()> refresh_companion;
  std::function<void()> show_paused;  // the tray's Paused icon
  std::function<void(const nlohmann::json& payload)> emit_recording_timer;
};

class ChunkedTranscriptionManager {
 public:
  using Job = InferenceJob;
  using Worker = inference_queue::InferenceWorker<InferenceJob>;
  using Queue = inference_queue::InferenceQueue<InferenceJob>;

  struct Deps {
    // The user session, the recording and streaming managers and the tray it consults, the
    // settings, the events and the runtime's blocking pool.
    host::App& app;
    std::shared_ptr<TranscriptionManager> transcription = {};  // required: the engine of every job
    util::Clock* clock = nullptr;                              // none: the system clock
    std::optional<std::filesystem::path> temp_dir = {};        // none: util::private_temp::process_dir()
    std::optional<std::filesystem::path> resource_dir = {};    // none: the application's resources
    std::chrono::milliseconds timer_interval{1000};            // the recording timer's tick
    Surfaces surfaces = {};
  };

  // Starts the inference worker.
  static std::shared_ptr<ChunkedTranscriptionManager> create(Deps deps);
  ~ChunkedTranscriptionManager();
  ChunkedTranscriptionManager(const ChunkedTranscriptionManager&) = delete;
  ChunkedTranscriptionManager& operator=(const ChunkedTranscriptionManager&) = delete;

  Result<std::string> start_session(const OperationContext& context);
  Result<std::string> start_mixed_session(const OperationContext& context);

  // Audio intake. Samples for no session, another recording, a paused or finishing session are
  // dropped without an error; the error is that of the detector or of persisting a window.
  Result<> add_mixed_microphone_audio(std::vector<float> samples, const util::Uuid& capture_id);
  Result<> add_mixed_audio(std::vector<float> samples, AudioSource source, const util::Uuid& capture_id);

  void capture_failed(const OperationContext& context);
  // Nothing for a context that is not the session's or no longer current. Blocks until every job
  // of the session has finished; call without locks held.
  std::optional<FinalizedTranscript> finalize_session(const OperationContext& context);
  // With no context, whatever session exists.
  void cancel_matching_session(const std::optional<OperationContext>& context);

  // Around a pause of the recording (AudioRecordingManager::set_paused).
  void align_mixed_boundary(const util::Uuid& capture_id);
  Result<> ensure_can_resume(const util::Uuid& capture_id);
  void resume_capture(const util::Uuid& capture_id);

  // The exit's first step, before shutdown: a session that is still recording (no stop task
  // finishes it) and has had speech gives up its running and queued windows as gaps and answers
  // the transcript so far, for the exit to keep as a recovery note. Nothing when there is no such
  // session.
  std::optional<UnfinishedTranscript> take_unfinished_for_exit();
  // The application's exit: refuses new sessions, cancels the session, shuts the worker down and
  // joins the timer threads. Idempotent. A session that a stop task is finishing is not thrown
  // away: its running and queued windows are given up as gaps, so the waiting finalize_session
  // answers the incomplete transcript at once and the stop task keeps it as a recovery note.
  void shutdown();
  bool is_shutting_down() const;

  // For the recording manager's routing and for tests.
  std::shared_ptr<Worker> worker() const;
  uint64_t pending_count(const std::string& session_id) const;
  std::optional<std::string> session_id() const;
  // Whether a stop task waits in finalize_session for the session's windows.
  bool is_finalizing() const;

  struct Core;

 private:
  explicit ChunkedTranscriptionManager(Deps deps);

  std::shared_ptr<Core> core_;
};

}  // namespace corvale::chunked_transcription
