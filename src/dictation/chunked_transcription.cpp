/*
 * Cuts recorded audio into speech windows with a voice detector, writes them to private files, and
 * lets a worker turn them into text that finalize_session joins in order. One session lives in a
 * slot guarded by slot_mu. Intake dispatches windows, run_job stores their texts, and a pending
 * count per session tells finishing when the work is done. Windows the queue refuses stay on disk
 * until promote_deferred offers them again. A window without text becomes a marked gap instead of
 * vanishing. A session is started, fed, perhaps paused and resumed, then finalised, cancelled or
 * taken at exit.
 */
#include "dictation/chunked_transcription.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/sample_file.h"
#include "host/app.h"
#include "host/runtime.h"
#include "host/tray.h"
#include "dictation/streaming.h"
#include "settings/settings_store.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/private_temp.h"
#include "util/unicode.h"

namespace corvale::chunked_transcription {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using audio_toolkit::speech_windows::SpeechWindow;

namespace {

auto logger() { return log::get("corvale::dictation::chunked_transcription"); }

constexpr size_t kFrame = audio_toolkit::vad::kSileroFrameSamples;
constexpr size_t kShortWindow = 16000;   // shorter windows are padded with zeros...
constexpr size_t kPaddedWindow = 20000;  // ...to this length
constexpr auto kPreviewInterval = 750ms;
// A preview needs at least this much audio in the open window, besides confirmed speech.
constexpr size_t kPreviewMinSamples = 20000;
// A deferred window whose timing descriptor spans more than this is treated as damaged and becomes
// a gap.
constexpr auto kMaxDeferredDuration = std::chrono::seconds(60);
constexpr float kVadThreshold = 0.3f;

constexpr const char* kOutOfSyncMessage =
    "Audio sources stopped staying in sync. Recording is paused. Finish this visit to save an incomplete transcript "
    "with marked gaps.";

std::string errno_text(const fs::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::strerror(err));
}

// Published by rename, so a file of the final name is always whole.
Result<> write_samples(const ChunkPaths& paths, const std::vector<float>& samples) {
  if (auto written = audio_toolkit::audio::sample_file::write(paths.partial, samples); !written) return written;
  std::error_code ec;
  fs::rename(paths.partial, paths.samples, ec);
  if (ec) return fail("{}: {}", paths.samples.string(), ec.message());
  return {};
}

// A file that ends early is an error, because its text would otherwise pass for the whole
// window's; run_job then marks the window as failed.
Result<std::vector<float>> read_samples(const fs::path& path) {
  std::vector<float> samples;
  auto read = audio_toolkit::audio::sample_file::append(path, samples);
  if (!read) return std::unexpected(read.error());
  if (read->cut_short) return fail("Incomplete persisted audio");
  return samples;
}

// The error code is dropped on purpose: cleaning up asks for files that may never have been
// written, and it also runs from a destructor, where a throw would end the process.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Halving keeps two in-range samples in range: 0.8 and 0.4 give 0.6. The clamp matters only for
// input beyond full scale, such as 1.5 and 1.0, whose average of 1.25 becomes 1.0.
float mix(float a, float b) { return std::clamp((a + b) * 0.5f, -1.0f, 1.0f); }

}  // namespace

// ---------------------------------------------------------------- pending jobs

uint64_t PendingJobs::count(const std::string& session_id) {
  std::lock_guard lock(mu);
  auto it = counts.find(session_id);
  // A missing entry means zero, because release() erases an entry once it falls to zero.
  return it == counts.end() ? 0 : it->second;
}

// The armed flag travels with the job, so one raised count is lowered once however often the
// holder is moved.
PendingJob::PendingJob(PendingJob&& other) noexcept
    : session_id_(std::move(other.session_id_)), jobs_(std::move(other.jobs_)), armed_(other.armed_) {
  other.armed_ = false;
}

PendingJob& PendingJob::operator=(PendingJob&& other) noexcept {
  if (this != &other) {
    // The count held so far belongs to another job and must be given back before it is
    // overwritten, or finishing would wait for it forever.
    release();
    session_id_ = std::move(other.session_id_);
    jobs_ = std::move(other.jobs_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

// Disarming first makes a second call do nothing. The entry may already be gone, since cancel_work
// and give_up_finalizing_session erase it whole; then there is nothing to lower. The wake-up goes
// out after the lock is released and reaches finalize_session, which waits for the count to reach
// zero.
void PendingJob::release() {
  if (!armed_ || !jobs_) return;
  armed_ = false;
  {
    std::lock_guard lock(jobs_->mu);
    auto it = jobs_->counts.find(session_id_);
    if (it != jobs_->counts.end()) {
      if (it->second > 0) --it->second;
      if (it->second == 0) jobs_->counts.erase(it);
    }
  }
  jobs_->cv.notify_all();
}

// ---------------------------------------------------------------- jobs

InferenceJob::InferenceJob(std::string session_id, OperationContext context, TranscriptionOptions options,
                           JobAudio audio, std::optional<PendingJob> pending, CancellationToken cancel,
                           uint32_t sequence)
    : context(std::move(context)),
      options(std::move(options)),
      sequence(sequence),
      session_id_(std::move(session_id)),
      audio_(std::move(audio)),
      pending_(std::move(pending)),
      cancel_(std::move(cancel)) {}

InferenceJob::InferenceJob(InferenceJob&& other) noexcept
    : context(std::move(other.context)),
      options(std::move(other.options)),
      sequence(other.sequence),
      session_id_(std::move(other.session_id_)),
      audio_(std::move(other.audio_)),
      pending_(std::move(other.pending_)),
      cancel_(other.cancel_),
      cleanup_files_(other.cleanup_files_) {
  // The source must give up the files: its destructor would otherwise delete the audio that the
  // new job has yet to read.
  other.cleanup_files_ = false;
  other.pending_.reset();
}

InferenceJob& InferenceJob::operator=(InferenceJob&& other) noexcept {
  if (this != &other) {
    // The job being overwritten is finished properly first: its files are removed and its count is
    // lowered before the new values arrive.
    clean_up();
    context = std::move(other.context);
    options = std::move(other.options);
    sequence = other.sequence;
    session_id_ = std::move(other.session_id_);
    audio_ = std::move(other.audio_);
    pending_ = std::move(other.pending_);
    cancel_ = other.cancel_;
    cleanup_files_ = other.cleanup_files_;
    other.cleanup_files_ = false;
    other.pending_.reset();
  }
  return *this;
}

InferenceJob::~InferenceJob() { clean_up(); }

void InferenceJob::clean_up() {
  // Files first, so a finished job's files are gone before finishing is woken.
  if (cleanup_files_) {
    if (const auto* persisted = std::get_if<PersistedAudio>(&audio_)) {
      remove_quietly(persisted->path);
      auto timing = persisted->path;
      // The descriptor's name is derived from the audio's: a path ending in "_3.raw" becomes
      // "_3.job.json". This has to match the names that chunk_paths builds.
      remove_quietly(timing.replace_extension(".job.json"));
    }
  }
  cleanup_files_ = false;
  pending_.reset();
}

// Persisted windows answer the span of their timing, with a reversed span counted as zero. Audio
// held in memory, as previews use, carries no timing and answers zero as well.
std::chrono::nanoseconds InferenceJob::audio_duration() const {
  if (const auto* persisted = std::get_if<PersistedAudio>(&audio_)) {
    const auto d = persisted->timing.end - persisted->timing.start;
    return d < 0ns ? 0ns : d;
  }
  return 0ns;
}

// For a window the queue has no room for. Destroying this job then leaves both the files and the
// raised count in place, so promote_deferred can build a new job from them and finishing still
// waits for the window.
void InferenceJob::keep_on_disk() {
  cleanup_files_ = false;
  if (pending_) pending_->disarm();
}

// ---------------------------------------------------------------- free helpers

ChunkPaths chunk_paths(const fs::path& temp_dir, const std::string& session_id, uint32_t sequence) {
  const std::string stem = fmt::format("corvale_transcription_{}_{}", session_id, sequence);
  return {temp_dir / (stem + ".raw.partial"), temp_dir / (stem + ".raw"), temp_dir / (stem + ".job.json")};
}

// Minutes are not folded into hours: 75 seconds give "01:15" and 3725 seconds give "62:05".
std::string format_elapsed(uint64_t seconds) { return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60); }

std::string ChunkedSession::get_full_transcript(const std::vector<TranscriptChunk>& chunks) {
  // Chunks are stored in the order their jobs finish, so they are sorted by sequence here. Sorting
  // pointers leaves the caller's list untouched and copies no text.
  std::vector<const TranscriptChunk*> ordered;
  for (const auto& c : chunks) ordered.push_back(&c);
  std::ranges::stable_sort(ordered, {}, &TranscriptChunk::sequence);
  std::string text;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) text += ' ';
    text += ordered[i]->text;
  }
  return unicode::unicode_trimmed(text);
}

// ---------------------------------------------------------------- the core

struct ChunkedTranscriptionManager::Core {
  // A failed private folder does not stop construction. The error is kept in temp_dir, and
  // dispatch_window returns it for the windows it tries to store.
  explicit Core(Deps d)
      : app(d.app),
        transcription(std::move(d.transcription)),
        clock(d.clock ? *d.clock : util::system_clock()),
        temp_dir(d.temp_dir ? Result<fs::path>(*d.temp_dir) : util::private_temp::process_dir()),
        resource_dir(d.resource_dir ? *d.resource_dir : d.app.resource_dir()),
        timer_interval(d.timer_interval),
        surfaces(std::move(d.surfaces)) {}

  host::App& app;
  std::shared_ptr<TranscriptionManager> transcription;
  util::Clock& clock;
  // This process's private run folder; its error is every window's when it could not be made.
  Result<fs::path> temp_dir;
  fs::path resource_dir;
  std::chrono::milliseconds timer_interval;
  Surfaces surfaces;

  // Guards session and its contents. Where both locks are needed, slot_mu is taken before
  // pending->mu; keep that order. Never wait for pending jobs while holding it, because run_job
  // needs it to store a result.
  std::mutex slot_mu;
  std::optional<ChunkedSession> session;
  // Shared with the jobs, so a job that outlives the manager can still lower its count.
  std::shared_ptr<PendingJobs> pending = std::make_shared<PendingJobs>();
  std::shared_ptr<Worker> worker;
  std::atomic<bool> shutting_down{false};

  struct Timer {
    std::thread thread;
    // Set as the thread's last act, so start_timer can tell which threads can be joined without
    // waiting for a running loop.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex timers_mu;
  std::condition_variable timers_cv;
  bool timers_stop = false;
  std::vector<Timer> timers;

  Queue& queue() { return *worker->queue(); }

  std::shared_ptr<user_session::UserSession> user_session() const { return app.try_state<user_session::UserSession>(); }
  bool context_current(const OperationContext& context) const {
    auto us = user_session();
    return us && us->is_current(context);
  }
  // Used by the automatic pauses: once the recording is being finished, pausing it would disturb a
  // stop already under way.
  bool current_and_not_finishing(const OperationContext& context) const {
    auto us = user_session();
    return us && us->is_current(context) && !us->is_finishing();
  }

  // ---- with the slot held

  void cancel_work(ChunkedSession& s) {
    // Ends a session's work but leaves the slot filled; callers reset it afterwards. The token
    // comes first so a running job sees the cancellation. The queue is emptied before pending->mu
    // is taken, because destroying an armed job locks that same mutex. Erasing the whole count
    // wakes a waiting finalize_session, and late releases then find no entry to lower.
    s.cancel.cancel();
    queue().cancel(s.id);
    {
      std::lock_guard lock(pending->mu);
      pending->counts.erase(s.id);
    }
    pending->cv.notify_all();
    // Both sets are needed: a window can be in either one. Numbers that never had files cost
    // nothing, as missing files are ignored.
    std::set<uint32_t> numbers = s.dispatched;
    numbers.insert(s.failed.begin(), s.failed.end());
    for (uint32_t n : numbers) {
      if (!temp_dir) break;
      const auto paths = chunk_paths(*temp_dir, s.id, n);
      remove_quietly(paths.partial);
      remove_quietly(paths.samples);
      remove_quietly(paths.timing);
    }
  }

  // The PendingJob made here takes over the count that dispatch_window raised; it must not be
  // raised again when a deferred window gets its second job.
  InferenceJob final_job(ChunkedSession& s, uint32_t n, PersistedAudio audio) {
    return InferenceJob(s.id, s.context, s.options, std::move(audio), PendingJob(s.id, pending), s.cancel, n);
  }

  void request_backlog(ChunkedSession& s);
  bool give_up_finalizing_session();

  // The transcript with a marked gap for every window that has no text.
  static std::string incomplete_text(const ChunkedSession& s) {
    // Walks the union of both sets in order, because a detector failure uses up a number that was
    // never dispatched. With 0 to 2 dispatched, 3 failed, and texts for 0 and 2, the parts are
    // text, a gap for segment 2, text, and a gap for segment 4.
    std::set<uint32_t> numbers = s.dispatched;
    numbers.insert(s.failed.begin(), s.failed.end());
    std::vector<std::string> parts{
        "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this "
        "text."};
    for (uint32_t n : numbers) {
      auto chunk = std::ranges::find(s.chunks, n, &TranscriptChunk::sequence);
      // Segments are shown counting from one. Adding 1ull widens the sum, so the highest 32-bit
      // number does not wrap to zero.
      parts.push_back(chunk != s.chunks.end() ? chunk->text
                                              : fmt::format("[Untranscribed audio: segment {}]", n + 1ull));
    }
    if (s.interrupted)
      parts.emplace_back("[Audio capture was interrupted. Audio near the interruption may be missing or out of sync.]");
    return fmt::format("{}", fmt::join(parts, "\n\n"));
  }

  // Gives the window its number, stores audio and timing, raises the pending count and offers the
  // job to the queue. The slot must be held. The number goes into dispatched before anything can
  // fail, so a window that could not be stored still shows up as a gap.
  Result<> dispatch_window(ChunkedSession& s, SpeechWindow window) {
    // The window's previews would be dropped as stale; its final job needs the worker.
    s.preview_cancel.cancel();
    s.preview_cancel = CancellationToken();
    const uint32_t n = s.next_sequence++;
    s.dispatched.insert(n);
    const uint64_t length = window.samples.size();
    // The end is taken before padding, so the timing describes real audio. A window at 48000 with
    // 10000 samples ends at 58000, although its file holds 20000 samples.
    const uint64_t end = window.start + length;
    if (length < kShortWindow) window.samples.resize(kPaddedWindow, 0.0f);

    if (!temp_dir) {
      s.failed.insert(n);
      return std::unexpected(temp_dir.error());
    }
    const auto paths = chunk_paths(*temp_dir, s.id, n);
    // Both write failures return before the count is raised, so finishing does not wait for a job
    // that will never exist.
    if (auto written = write_samples(paths, window.samples); !written) {
      remove_quietly(paths.partial);
      s.failed.insert(n);
      return written;
    }
    const auto timing = JobTiming::from_samples(window.start, end);
    if (auto written = util::write_private_file(paths.timing, audio_toolkit::speech_windows::job_timing_json(timing));
        !written) {
      s.failed.insert(n);
      return written;
    }
    {
      std::lock_guard lock(pending->mu);
      // Raised before the job exists, since destroying the job lowers it. The other way round, a
      // release could find no entry and leave the later increase standing for good.
      ++pending->counts[s.id];
    }
    // The phrase is announced before the job can reach the worker, so its number is expected by
    // the time its text arrives.
    if (auto streaming = app.try_state<streaming::StreamingTranscriptionManager>())
      streaming->expect_phrase(s.context, n);

    auto job = final_job(s, n, PersistedAudio{paths.samples, timing});
    window.samples = {};
    // Stays true when the window is refused or when others are already deferred; only an admitted
    // window takes the queue's own answer.
    bool backlog = true;
    // Once one window is deferred, later ones must follow it to disk even if the queue has room
    // again; otherwise they would overtake it. promote_deferred walks on from deferred_from and
    // picks them up in order.
    if (!s.deferred_from) {
      auto admitted = queue().try_final(std::move(job));
      if (!admitted) {
        // Without this the refused job would delete the files that promote_deferred reads later.
        admitted.error().keep_on_disk();
        s.deferred_from = n;
      } else {
        backlog = *admitted;
      }
    } else {
      job.keep_on_disk();
    }
    if (backlog) request_backlog(s);
    return {};
  }

  // Hands out the open window when it holds confirmed speech; discards it otherwise.
  Result<> close_open_window(ChunkedSession& s) {
    // Speech flag and offset are read before take_all, because they describe the window that is
    // about to be handed out.
    const bool speech = s.windows.has_speech();
    const uint64_t start = s.windows.offset();
    auto samples = s.windows.take_all();
    if (samples.empty() || !speech) return {};
    return dispatch_window(s, SpeechWindow{std::move(samples), start});
  }

  // Runs the detector frame by frame and dispatches the windows that close. Without flush only
  // whole frames are taken: of two and a half frames, two are processed and the half waits for
  // more audio. With flush the half is taken too.
  Result<> process_frames(ChunkedSession& s, bool flush) {
    const size_t take = flush ? s.audio_buffer.size() : s.audio_buffer.size() / kFrame * kFrame;
    if (take == 0) return {};
    std::vector<float> taken(s.audio_buffer.begin(), s.audio_buffer.begin() + static_cast<std::ptrdiff_t>(take));
    s.audio_buffer.erase(s.audio_buffer.begin(), s.audio_buffer.begin() + static_cast<std::ptrdiff_t>(take));
    std::array<float, kFrame> frame{};
    for (size_t at = 0; at < take; at += kFrame) {
      const size_t n = std::min(kFrame, take - at);
      // The detector needs a full frame, so a short last one is filled up with zeros. The window
      // itself receives only the n real samples, which keeps its length and timing true.
      frame.fill(0.0f);
      std::copy_n(taken.begin() + static_cast<std::ptrdiff_t>(at), n, frame.begin());
      if (!s.vad) return fail("Speech detector unavailable");
      auto probability = s.vad->vad_model.compute(frame);
      if (!probability) {
        (void)close_open_window(s);  // the audio around the failure becomes one gap either way
        // The failure uses up a number of its own that is never dispatched. It makes
        // finalize_session answer an incomplete transcript and gives incomplete_text a place to
        // print the gap.
        s.failed.insert(s.next_sequence++);
        return fail("Silero VAD error: {}", probability.error().message);
      }
      const bool speech = *probability > s.vad->threshold;
      if (auto window = s.windows.push(std::span(taken).subspan(at, n), speech)) {
        if (auto dispatched = dispatch_window(s, std::move(*window)); !dispatched) return dispatched;
      }
    }
    return {};
  }

  Result<> flush_audio(ChunkedSession& s) {
    // Mixes whatever is still unpaired. With 5 microphone and 3 system samples, three are averaged
    // and the last two are taken from the microphone at full level, not halved against silence
    // that was never recorded.
    if (s.mixed) {
      const size_t longest = std::max(s.mic_buffer.size(), s.system_buffer.size());
      for (size_t i = 0; i < longest; ++i) {
        const bool has_mic = i < s.mic_buffer.size();
        const bool has_system = i < s.system_buffer.size();
        s.audio_buffer.push_back(has_mic && has_system ? mix(s.mic_buffer[i], s.system_buffer[i])
                                 : has_mic             ? s.mic_buffer[i]
                                                       : s.system_buffer[i]);
      }
      s.mic_buffer.clear();
      s.system_buffer.clear();
    }
    // The remaining samples have to pass the detector before the window is closed, or the last
    // words would be missing from it.
    if (auto processed = process_frames(s, true); !processed) return processed;
    return close_open_window(s);
  }

  void queue_preview(ChunkedSession& s) {
    // While a backlog is being worked off, previews would take worker time from the final windows.
    if (s.backlog_requested) return;
    const auto now = clock.steady();
    if (now - s.last_preview_at < kPreviewInterval) return;
    if (!s.windows.has_speech() || s.windows.buffer().size() < kPreviewMinSamples) return;
    // Set only when a preview is really queued, so a window that is still too short is tried again
    // at the next intake and does not wait out another interval.
    s.last_preview_at = now;
    // The preview carries no pending entry, so finishing never waits for it. It bears the number
    // the open window will get, which lets job_is_current recognise it as stale after dispatch.
    queue().preview(InferenceJob(s.id, s.context, s.options, InMemoryAudio{s.windows.buffer()}, std::nullopt,
                                 s.preview_cancel, s.next_sequence));
  }

  Result<> intake(ChunkedSession& s, std::vector<float> samples) {
    s.audio_buffer.insert(s.audio_buffer.end(), samples.begin(), samples.end());
    auto processed = process_frames(s, false);
    if (processed) queue_preview(s);
    return processed;
  }

  Result<> mixed_intake(ChunkedSession& s, std::vector<float> samples, AudioSource source, const util::Uuid& capture_id,
                        std::shared_ptr<Core> self);

  // ---- outside the slot

  bool job_is_current(const InferenceJob& job) {
    // Asked before, during and after the inference. A preview made as number 4 is current while
    // next_sequence is 4; dispatching that window moves it to 5 and the preview is dropped. Final
    // jobs stay valid as long as their session is active and their context is current.
    if (job.cancellation_token().is_cancelled()) return false;
    {
      std::lock_guard lock(slot_mu);
      if (!session || !session->active || session->id != job.session_id() || session->context != job.context)
        return false;
      if (!job.is_final() && session->next_sequence != job.sequence) return false;
    }
    return context_current(job.context);
  }

  // Owns the job, so leaving by any return destroys it, which removes its files and lowers its
  // count. The result is stored before that happens, so finalize_session finds it when it wakes.
  void run_job(InferenceJob job) {
    if (!job_is_current(job)) return;
    const auto started = clock.steady();
    Result<std::optional<std::string>> result = std::optional<std::string>();
    Result<std::vector<float>> samples = std::vector<float>();
    if (const auto* memory = std::get_if<InMemoryAudio>(&job.audio())) {
      samples = memory->samples;
    } else {
      samples = read_samples(std::get<PersistedAudio>(job.audio()).path);
    }
    if (!samples) {
      result = std::unexpected(samples.error());
    } else {
      const auto token = job.cancellation_token();
      result = transcription->transcribe_if_current(*samples, job.options, job.is_final(),
                                                    [&] { return job_is_current(job); }, &token);
    }
    // Inference can take long enough for the recording to be cancelled or replaced; neither its
    // text nor its error may reach the next one.
    if (!job_is_current(job)) return;
    // An empty answer means the transcription was given up, not that it failed, so nothing is
    // reported. If the session is still finished, the number counts as missing because it is not
    // in completed.
    if (result && !*result) return;
    if (!result) {
      logger()->error("Inference failed for sequence {}: {}", job.sequence, result.error().message);
      if (!job.is_final()) {
        if (surfaces.preview_failed) surfaces.preview_failed(job.context);
        return;
      }
      std::lock_guard lock(slot_mu);
      if (session && session->id == job.session_id()) session->failed.insert(job.sequence);
      return;
    }
    const std::string text = unicode::unicode_trimmed(**result);
    if (!job.is_final()) {
      if (surfaces.update_transcript) surfaces.update_transcript(job.context, job.sequence, text, false);
      return;
    }
    size_t stored = 0;
    {
      std::lock_guard lock(slot_mu);
      // Checked again under the lock that also covers the store, since the session could have
      // changed after job_is_current let go of it.
      if (!session || !session->active || session->id != job.session_id() || session->context != job.context ||
          session->cancel.is_cancelled())
        return;
      // A final window held detected speech, so empty text counts as a failure and is shown as a
      // gap, not silently left out.
      if (text.empty()) {
        session->failed.insert(job.sequence);
        return;
      }
      // A number is stored once; a second result for it would repeat the passage in the
      // transcript.
      if (session->completed.contains(job.sequence)) return;
      const auto& timing = std::get<PersistedAudio>(job.audio()).timing;
      session->completed.insert(job.sequence);
      session->chunks.push_back(TranscriptChunk{text, timing.start, timing.end, job.sequence});
      stored = session->chunks.size();
    }
    // The text is already stored at this point; only the announcements are skipped when the job
    // went stale.
    if (!job_is_current(job)) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady() - started).count();
    app.emit_best_effort("chunk-transcribed", json{{"sequence", job.sequence},
                                                   {"text", text},
                                                   {"totalChunks", stored},
                                                   {"transcriptionTime", static_cast<uint64_t>(took < 0 ? 0 : took)},
                                                   {"sessionId", job.session_id()},
                                                   {"context", job.context.to_json()}});
    if (surfaces.update_transcript) surfaces.update_transcript(job.context, job.sequence, text, true);
    if (auto streaming = app.try_state<streaming::StreamingTranscriptionManager>())
      streaming->accept_phrase(job.context, job.sequence, text);
  }

  // Called by the worker with its queue to move windows from disk back into it. With deferred_from
  // 5, next_sequence 8 and 6 failed, window 5 is admitted, 6 is skipped, and if 7 is refused
  // deferred_from becomes 7 for the next call.
  void promote_deferred(Queue& q) {
    std::lock_guard lock(slot_mu);
    if (!session || session->cancel.is_cancelled() || !session->deferred_from) return;
    auto& s = *session;
    uint32_t n = *s.deferred_from;
    while (n < s.next_sequence) {
      if (s.failed.contains(n)) {
        s.deferred_from = ++n;
        continue;
      }
      const auto paths = chunk_paths(*temp_dir, s.id, n);  // deferred windows were written there
      Result<JobTiming> timing = [&]() -> Result<JobTiming> {
        std::ifstream in(paths.timing, std::ios::binary);
        if (!in) return fail("{}", errno_text(paths.timing, errno));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = audio_toolkit::speech_windows::parse_job_timing(text);
        if (!parsed) return parsed;
        // A reversed or overlong span cannot come from a normal window, so the descriptor is not
        // used and the window becomes a gap.
        if (parsed->start > parsed->end || parsed->end - parsed->start > kMaxDeferredDuration)
          return fail("Invalid deferred audio duration");
        return parsed;
      }();
      if (!timing) {
        logger()->error("Could not recover queued audio descriptor: {}", timing.error().message);
        s.failed.insert(n);
        { PendingJob released(s.id, pending); }  // its count was raised at dispatch
        // Advancing past the damaged window keeps it from holding up those behind it.
        s.deferred_from = ++n;
        continue;
      }
      auto admitted = q.try_final(final_job(s, n, PersistedAudio{paths.samples, *timing}));
      if (!admitted) {
        // The refused job must leave files and count alone, because this same window is offered
        // again later.
        admitted.error().keep_on_disk();
        s.deferred_from = n;
        return;
      }
      s.deferred_from = ++n;
    }
    // Everything deferred has been handed over, so dispatch_window may offer new windows directly
    // to the queue again.
    s.deferred_from.reset();
  }

  // Runs as its own task, outside the slot. The context is checked again after set_paused, because
  // the recording may have ended in the meantime. A failed pause is only logged; the backlog is
  // shown either way.
  void request_backlog_pause(const OperationContext& context) {
    if (!current_and_not_finishing(context)) return;
    auto audio = app.try_state<audio::AudioRecordingManager>();
    Result<> paused =
        audio ? audio->set_paused(true, context.operation_id) : Result<>(fail("Recording manager is not available"));
    if (!current_and_not_finishing(context)) return;
    if (surfaces.set_transcription_backlog) surfaces.set_transcription_backlog(context, true);
    if (surfaces.show_paused) surfaces.show_paused();
    if (!paused) logger()->warn("Backlog pause reported: {}", paused.error().message);
    if (surfaces.refresh_companion) surfaces.refresh_companion();
  }

  // The second half of mixed_intake's reaction to a full buffer. It works outside the slot and,
  // like the backlog pause, checks the context on both sides of the call to the recorder.
  void out_of_sync(const OperationContext& context) {
    if (!current_and_not_finishing(context)) return;
    if (auto audio = app.try_state<audio::AudioRecordingManager>())
      (void)audio->set_paused(true, context.operation_id);  // the session is paused already; this stops capture
    if (!current_and_not_finishing(context)) return;
    if (surfaces.report_recording_error) surfaces.report_recording_error(context, kOutOfSyncMessage);
    if (surfaces.show_paused) surfaces.show_paused();
  }

  // Lets tasks and timer threads take a shared hold on this object without the object owning
  // itself. It is empty until the manager's constructor sets it.
  std::weak_ptr<Core> weak_self;

  // Sends the elapsed time once per interval. It ends by itself when its session is gone, inactive
  // or replaced, which it notices at the next tick; timers_stop ends the wait at once.
  void timer_loop(const std::string& session_id) {
    for (;;) {
      {
        std::unique_lock lock(timers_mu);
        if (timers_cv.wait_for(lock, timer_interval, [&] { return timers_stop; })) return;
      }
      uint64_t elapsed = 0;
      {
        std::lock_guard lock(slot_mu);
        if (!session || !session->active || session->id != session_id) return;
        if (auto audio = app.try_state<audio::AudioRecordingManager>()) elapsed = audio->elapsed_seconds();
      }
      const std::string formatted = format_elapsed(elapsed);
      if (surfaces.emit_recording_timer)
        surfaces.emit_recording_timer(json{{"elapsed", elapsed}, {"formatted", formatted}, {"sessionId", session_id}});
      if (auto tray = app.try_state<host::TrayIcon>()) tray->set_title(formatted);
    }
  }

  void start_timer(const std::string& session_id) {
    auto self = weak_self.lock();
    if (!self) return;
    // join_timers sets timers_stop under this same mutex, so no thread can be added after it has
    // collected the list.
    std::lock_guard lock(timers_mu);
    if (timers_stop) return;
    // Timers of ended sessions are joined here, so they never pile up.
    std::erase_if(timers, [](Timer& t) {
      if (!t.done->load()) return false;
      if (t.thread.joinable()) t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      // The thread holds a shared reference, so the core stays alive until the loop has returned.
      timers.push_back(Timer{std::thread([self, session_id, done] {
                               self->timer_loop(session_id);
                               done->store(true);
                             }),
                             done});
    } catch (const std::system_error& e) {
      // The session records on without a timer; only the elapsed time is not shown.
      logger()->error("Failed to start recording timer: {}", e.what());
    }
  }

  void join_timers() {
    std::vector<Timer> taken;
    {
      std::lock_guard lock(timers_mu);
      timers_stop = true;
      // The threads are joined from a local list with the mutex free, since the loops must lock
      // timers_mu to leave their wait.
      taken.swap(timers);
    }
    timers_cv.notify_all();
    for (auto& t : taken)
      if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id())
        t.thread.join();
      else if (t.thread.joinable())
        t.thread.detach();
  }
};

// Asks for one pause per backlog; the flag stays set until resume_capture clears it. The pause is
// a separate task because the caller holds the slot, and recorder and surfaces are not to be
// called under it.
void ChunkedTranscriptionManager::Core::request_backlog(ChunkedSession& s) {
  if (s.backlog_requested) return;
  s.backlog_requested = true;
  auto self = weak_self.lock();
  if (!self) return;
  app.runtime().spawn_blocking([self, context = s.context] { self->request_backlog_pause(context); });
}

Result<> ChunkedTranscriptionManager::Core::mixed_intake(ChunkedSession& s, std::vector<float> samples,
                                                         AudioSource source, const util::Uuid& capture_id,
                                                         std::shared_ptr<Core> self) {
  if (!s.active || s.paused || s.context.operation_id != capture_id || !s.mixed) return {};
  auto& fed = source == AudioSource::Microphone ? s.mic_buffer : s.system_buffer;
  // The inner min keeps the unsigned subtraction from wrapping. If a source lacks 100 samples to
  // its limit and 300 arrive, 100 are kept and full becomes true.
  const size_t room = kMixedSourceRoom - std::min(fed.size(), kMixedSourceRoom);
  const size_t take = std::min(room, samples.size());
  fed.insert(fed.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
  // Measured before the pairing below drains the buffers, so reaching the limit counts even if the
  // other source has samples waiting.
  const bool full = fed.size() == kMixedSourceRoom;

  // Only samples present on both sides are mixed. With 5 microphone and 3 system samples, three
  // pairs go on and two microphone samples wait, so at least one buffer is empty afterwards.
  const size_t n = std::min(s.mic_buffer.size(), s.system_buffer.size());
  for (size_t i = 0; i < n; ++i) s.audio_buffer.push_back(mix(s.mic_buffer[i], s.system_buffer[i]));
  s.mic_buffer.erase(s.mic_buffer.begin(), s.mic_buffer.begin() + static_cast<std::ptrdiff_t>(n));
  s.system_buffer.erase(s.system_buffer.begin(), s.system_buffer.begin() + static_cast<std::ptrdiff_t>(n));

  auto processed = process_frames(s, false);
  if (processed) queue_preview(s);
  if (full) {
    // Pausing here, with the slot held, makes further audio drop at once instead of when the task
    // runs. interrupted is never cleared: it blocks resuming and makes the final transcript an
    // incomplete one.
    s.paused = true;
    s.interrupted = true;
    app.runtime().spawn_blocking([self, context = s.context] { self->out_of_sync(context); });
  }
  return processed;
}

// ---------------------------------------------------------------- the manager

std::shared_ptr<ChunkedTranscriptionManager> ChunkedTranscriptionManager::create(Deps deps) {
  return std::shared_ptr<ChunkedTranscriptionManager>(new ChunkedTranscriptionManager(std::move(deps)));
}

ChunkedTranscriptionManager::ChunkedTranscriptionManager(Deps deps) : core_(std::make_shared<Core>(std::move(deps))) {
  // Must be set before the worker starts, because its callbacks can soon lead to code that locks
  // weak_self.
  core_->weak_self = core_;
  // The core owns the worker, so a strong reference in the callbacks would keep both alive
  // forever.
  std::weak_ptr<Core> weak = core_;
  core_->worker = Worker::spawn(
      [weak](InferenceJob job) {
        if (auto core = weak.lock()) core->run_job(std::move(job));
      },
      [weak](Queue& queue) {
        if (auto core = weak.lock()) core->promote_deferred(queue);
      });
}

ChunkedTranscriptionManager::~ChunkedTranscriptionManager() { shutdown(); }

Result<std::string> ChunkedTranscriptionManager::start_session(const OperationContext& context) {
  auto& core = *core_;
  if (core.shutting_down.load()) return fail("Transcription is shutting down");
  ChunkedSession s;
  s.id = util::Uuid::new_v4().to_string();
  s.context = context;
  s.started_at = core.clock.steady();
  // Counting from the start means the first preview comes after one full interval at the earliest.
  s.last_preview_at = s.started_at;
  s.audio_buffer.reserve(kFrame);
  s.options = TranscriptionOptions::from_settings(settings::get_settings(core.app));
  auto vad = audio_toolkit::vad::SileroVad::create(core.resource_dir / "models" / "silero_vad_v4.onnx", kVadThreshold);
  if (!vad) return std::unexpected(vad.error());
  s.vad = std::move(*vad);
  const std::string id = s.id;
  {
    std::lock_guard lock(core.slot_mu);
    // Checked again because loading the detector takes time. shutdown() sets the flag before it
    // looks at the slot, so either this check sees the flag or the shutdown sees the session.
    if (core.shutting_down.load()) return fail("Transcription is shutting down");
    if (core.session) {
      // A session still in the slot is replaced, not refused. Its jobs and files have to go first,
      // as nothing would refer to them later.
      core.cancel_work(*core.session);
      core.session.reset();
    }
    core.session.emplace(std::move(s));
  }
  logger()->info("Started chunked transcription session: {}", id);
  core.app.emit_best_effort("chunked-session-started",
                            json{{"sessionId", id}, {"startTime", 0}, {"context", context.to_json()}});
  // Started after the slot is filled: the timer loop ends as soon as it does not find its session
  // there.
  core.start_timer(id);
  return id;
}

Result<std::string> ChunkedTranscriptionManager::start_mixed_session(const OperationContext& context) {
  auto id = start_session(context);
  if (!id) return id;
  std::lock_guard lock(core_->slot_mu);
  // The slot was free between the two calls, so the id makes sure that a session started meanwhile
  // by someone else is not switched to mixed.
  if (core_->session && core_->session->id == *id) core_->session->mixed = true;
  return id;
}

Result<> ChunkedTranscriptionManager::add_mixed_microphone_audio(std::vector<float> samples,
                                                                 const util::Uuid& capture_id) {
  std::lock_guard lock(core_->slot_mu);
  auto& session = core_->session;
  if (!session) return {};
  // Microphone audio comes through here for both kinds of session. A mixed one has to pair it with
  // system audio first, while a plain one passes it straight to the detector. Audio for a paused
  // session or another capture is dropped and still answers success.
  if (session->mixed)
    return core_->mixed_intake(*session, std::move(samples), AudioSource::Microphone, capture_id, core_);
  if (!session->active || session->paused || session->context.operation_id != capture_id) return {};
  return core_->intake(*session, std::move(samples));
}

Result<> ChunkedTranscriptionManager::add_mixed_audio(std::vector<float> samples, AudioSource source,
                                                      const util::Uuid& capture_id) {
  std::lock_guard lock(core_->slot_mu);
  if (!core_->session) return {};
  return core_->mixed_intake(*core_->session, std::move(samples), source, capture_id, core_);
}

void ChunkedTranscriptionManager::capture_failed(const OperationContext& context) {
  std::lock_guard lock(core_->slot_mu);
  // The session goes on and keeps its windows; the mark makes its final transcript an incomplete
  // one.
  if (core_->session && core_->session->context == context) core_->session->interrupted = true;
}

// Closes the open window, waits until no job is pending, then builds the transcript. The result is
// empty when there is no matching session, when its context is no longer current, or when it was
// cancelled during the wait. The call blocks for as long as the remaining windows take.
std::optional<FinalizedTranscript> ChunkedTranscriptionManager::finalize_session(const OperationContext& context) {
  auto& core = *core_;
  std::unique_lock lock(core.slot_mu);
  if (!core.session || core.session->context != context) return std::nullopt;
  if (!core.context_current(core.session->context)) {
    core.cancel_work(*core.session);
    core.session.reset();
    return std::nullopt;
  }
  if (auto flushed = core.flush_audio(*core.session); !flushed)
    logger()->warn("Failed to finalize speech window: {}", flushed.error().message);
  // Read before the wait, so the time spent catching up is not counted as recording time.
  uint64_t duration = 0;
  if (auto audio = core.app.try_state<audio::AudioRecordingManager>()) {
    duration = audio->elapsed_seconds();
  } else {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(core.clock.steady() - core.session->started_at);
    duration = since.count() > 0 ? static_cast<uint64_t>(since.count()) : 0;
  }
  const std::string id = core.session->id;
  // From here on the session belongs to this call: take_unfinished_for_exit leaves it alone, and a
  // shutdown turns its open windows into gaps instead of cancelling it.
  core.session->finalizing = true;
  // The jobs need the slot to store their texts. Waiting with it held would keep the count from
  // ever falling.
  lock.unlock();
  {
    std::unique_lock pending(core.pending->mu);
    core.pending->cv.wait(pending, [&] {
      auto it = core.pending->counts.find(id);
      return it == core.pending->counts.end() || it->second == 0;
    });
  }
  lock.lock();
  // The wait also ends when cancel_work erases the count, and by then the slot may be empty or
  // hold a newer session.
  if (!core.session || core.session->id != id) return std::nullopt;
  auto& s = *core.session;
  s.active = false;
  std::vector<uint32_t> failed(s.failed.begin(), s.failed.end());
  std::vector<uint32_t> missing;
  // What was dispatched but neither stored nor reported as failed also lands here. With 0, 1 and 2
  // dispatched and 0 and 2 completed, missing is 1. Both sets are ordered, as set_difference
  // requires.
  std::ranges::set_difference(s.dispatched, s.completed, std::back_inserter(missing));

  // A recording without speech also passes: both sets are empty and equal, and the result is an
  // empty text that is not marked incomplete.
  if (!s.interrupted && s.failed.empty() && s.dispatched == s.completed) {
    std::string text = ChunkedSession::get_full_transcript(s.chunks);
    logger()->info("Finalized session {}: {} chunks, {} chars, duration {}s", id, s.chunks.size(), text.size(),
                   duration);
    core.app.emit_best_effort("chunked-session-complete", json{{"sessionId", id},
                                                               {"transcript", text},
                                                               {"chunkCount", s.chunks.size()},
                                                               {"duration", duration},
                                                               {"context", s.context.to_json()}});
    core.cancel_work(s);
    core.session.reset();
    return FinalizedTranscript{std::move(text), false};
  }

  // Text and context are taken out before cancel_work and reset, which destroy the session they
  // come from.
  std::string text = core.incomplete_text(s);
  const auto session_context = s.context;
  core.cancel_work(s);
  core.session.reset();
  lock.unlock();
  core.app.emit_best_effort("transcription-error", json{{"sessionId", id},
                                                        {"failedSequences", failed},
                                                        {"missingSequences", missing},
                                                        {"context", session_context.to_json()}});
  return FinalizedTranscript{std::move(text), true};
}

void ChunkedTranscriptionManager::cancel_matching_session(const std::optional<OperationContext>& context) {
  auto& core = *core_;
  std::lock_guard lock(core.slot_mu);
  if (!core.session) return;
  // Without a context any session is cancelled, which is how shutdown uses it.
  if (context && core.session->context != *context) return;
  const std::string id = core.session->id;
  logger()->info("Cancelling chunked session {}", id);
  core.cancel_work(*core.session);
  core.app.emit_best_effort("chunked-session-cancelled", json{{"sessionId", id}});
  core.session.reset();
}

void ChunkedTranscriptionManager::align_mixed_boundary(const util::Uuid& capture_id) {
  std::lock_guard lock(core_->slot_mu);
  auto& session = core_->session;
  if (!session || session->context.operation_id != capture_id) return;
  // Set first under the slot, so audio arriving later is dropped and cannot mix with what came
  // before the pause.
  session->paused = true;
  if (session->mixed) {
    // The shorter side is filled with silence. With 5 microphone and 3 system samples, two zeros
    // are added and flush_audio averages the last two against them. Both buffers end up empty, so
    // the sources start level after a resume.
    const size_t longest = std::max(session->mic_buffer.size(), session->system_buffer.size());
    session->mic_buffer.resize(longest, 0.0f);
    session->system_buffer.resize(longest, 0.0f);
  }
  // Closing the window here also keeps speech from before and after the pause out of the same
  // window.
  if (auto flushed = core_->flush_audio(*session); !flushed)
    logger()->error("Could not finish paused speech window: {}", flushed.error().message);
}

// An interruption is final for the recording, while a backlog only delays it until no window of
// the session is pending. The pause that a backlog caused can therefore not be lifted too early.
Result<> ChunkedTranscriptionManager::ensure_can_resume(const util::Uuid& capture_id) {
  std::lock_guard lock(core_->slot_mu);
  const auto& session = core_->session;
  if (!session || session->context.operation_id != capture_id) return fail("This recording has changed");
  if (session->interrupted)
    return fail(
        "Audio capture was interrupted. Finish this visit to preserve the transcript, then start a new recording.");
  if (session->backlog_requested && core_->pending->count(session->id) > 0)
    return fail("Transcription is still catching up. Wait for processing to finish, then resume.");
  return {};
}

// Does not repeat the checks of ensure_can_resume. Clearing backlog_requested lets previews run
// again and allows a new backlog to ask for another pause.
void ChunkedTranscriptionManager::resume_capture(const util::Uuid& capture_id) {
  std::lock_guard lock(core_->slot_mu);
  auto& session = core_->session;
  if (!session || session->context.operation_id != capture_id) return;
  session->paused = false;
  session->backlog_requested = false;
}

// Serves an exit while finalize_session waits on another thread. The session stays in the slot on
// purpose, because that thread still has to build the text from it. With 0 to 2 dispatched and
// only 0 completed, 1 and 2 become failed. The answer is false when no session is finishing.
bool ChunkedTranscriptionManager::Core::give_up_finalizing_session() {
  std::lock_guard lock(slot_mu);
  if (!session || !session->finalizing) return false;
  auto& s = *session;
  logger()->info("Exit while finishing session {}: its untranscribed windows become gaps", s.id);
  // Cancels the running job's inference as well (its token is the session's).
  queue().cancel(s.id);
  for (uint32_t n : s.dispatched)
    if (!s.completed.contains(n)) s.failed.insert(n);
  {
    std::lock_guard pending_lock(pending->mu);
    // Dropping the whole count ends the wait at once; the failed marks are already in place when
    // the waiting thread gets the slot.
    pending->counts.erase(s.id);
  }
  pending->cv.notify_all();
  return true;
}

// For a recording that nobody stopped. A session being finalised is left to finalize_session, so
// its text is not delivered twice. Taking it empties the slot, so a later shutdown has no session
// to cancel.
std::optional<UnfinishedTranscript> ChunkedTranscriptionManager::take_unfinished_for_exit() {
  auto& core = *core_;
  std::lock_guard lock(core.slot_mu);
  if (!core.session || !core.session->active || core.session->finalizing) return std::nullopt;
  auto& s = *core.session;
  // Speech still in the open window has no time left to be transcribed: one more gap.
  if (s.windows.has_speech() && !s.windows.buffer().empty()) s.failed.insert(s.next_sequence++);
  for (uint32_t n : s.dispatched)
    if (!s.completed.contains(n)) s.failed.insert(n);
  if (s.dispatched.empty() && s.failed.empty()) return std::nullopt;  // nothing was said
  logger()->info("Exit during session {}: keeping {} transcribed windows", s.id, s.chunks.size());
  // The text has to be built while the session's chunks still exist, before the slot is reset
  // below.
  UnfinishedTranscript kept{s.context, core.incomplete_text(s)};
  const std::string id = s.id;
  core.cancel_work(s);
  core.app.emit_best_effort("chunked-session-cancelled", json{{"sessionId", id}});
  core.session.reset();
  return kept;
}

void ChunkedTranscriptionManager::shutdown() {
  // The order matters: the flag first bars new sessions, then the session is ended or its
  // finishing released, and only then are the worker and the timers stopped.
  core_->shutting_down.store(true);
  if (!core_->give_up_finalizing_session()) cancel_matching_session(std::nullopt);
  if (core_->worker) core_->worker->shutdown();
  core_->join_timers();
}

bool ChunkedTranscriptionManager::is_shutting_down() const { return core_->shutting_down.load(); }

std::shared_ptr<ChunkedTranscriptionManager::Worker> ChunkedTranscriptionManager::worker() const {
  return core_->worker;
}

// Windows deferred to disk are included, since keep_on_disk leaves their count raised.
uint64_t ChunkedTranscriptionManager::pending_count(const std::string& session_id) const {
  return core_->pending->count(session_id);
}

bool ChunkedTranscriptionManager::is_finalizing() const {
  std::lock_guard lock(core_->slot_mu);
  return core_->session && core_->session->finalizing;
}

std::optional<std::string> ChunkedTranscriptionManager::session_id() const {
  std::lock_guard lock(core_->slot_mu);
  if (!core_->session) return std::nullopt;
  return core_->session->id;
}

}  // namespace corvale::chunked_transcription
