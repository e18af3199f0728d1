/*
 * Runs a dictation from the shortcut press to the delivered text. Starting checks the user and the
 * setup, opens an operation context, remembers the paste target, picks a road, starts that road's
 * sessions and only then opens the microphone. Stopping claims the recording and leaves the rest
 * to a background task, which stops the audio and takes the result to a cloud road or through the
 * local one, ending in an insertion, an event to the main window, a recovery note or an error
 * report. The context ties these steps together: the task asks between steps whether it is still
 * current and gives up quietly when it is not. Ending the recording makes the context stale, so
 * reports have to come before it.
 */
#include "dictation/actions.h"

#include <ctime>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio_toolkit/dictation_format/formatter.h"
#include "audio_toolkit/dictation_format/spelling.h"
#include "cloud/dictation_context.h"
#include "delivery/clipboard.h"
#include "dictation/insertion_jobs.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "audio/audio_feedback.h"
#include "dictation/cloud_live_road.h"
#include "dictation/cloud_paste_road.h"
#include "host/app.h"
#include "host/runtime.h"
#include "host/tray.h"
#include "audio/audio.h"
#include "dictation/chunked_transcription.h"
#include "cloud/live_session.h"
#include "cloud/live_typing.h"
#include "cloud/cloud_dictation.h"
#include "identity/local_scribes.h"
#include "dictation/streaming.h"
#include "native/screen_capture.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "settings/settings_store.h"
#include "shell/app_lifecycle/events.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::actions {
namespace {

using json = nlohmann::json;
using cloud_dictation::CloudDictationManager;
using audio::AudioRecordingManager;
using audio::RecordingStopOutcome;
using chunked_transcription::ChunkedTranscriptionManager;
using paste_target::PasteTargetSession;
using streaming::StreamingFinalization;
using streaming::StreamingMode;
using streaming::StreamingTranscriptionManager;
using Steady = std::chrono::steady_clock;
using cloud_live_road::finish_cloud_live_road;
using cloud_live_road::live_road_deps;
using cloud_paste_road::kNoSpeech;
using cloud_paste_road::run_cloud_paste_road;
using insertion_jobs::insert_local_dictation;

// The binding whose transcript goes to the main window. It has no paste target and takes neither
// the live cloud road nor local streaming.
constexpr std::string_view kWorkspace = "workspace";
// A stop request may carry this prefix and an operation id in its shortcut text, which limits it
// to that one recording.
constexpr std::string_view kOperationPrefix = "operation:";
constexpr std::string_view kSessionFailed =
    "Could not prepare local speech recognition. Check the installed speech model and try again.";
constexpr std::string_view kNoAudio = "No audio was captured. Check microphone access and your selected microphone.";
constexpr std::string_view kTranscriptionFailed =
    "Couldn\u2019t transcribe this recording. Check your recording model and microphone in Settings.";
constexpr std::string_view kWorkspaceFailed = "Transcription failed. Please check your model and try again.";

auto logger() { return log::get("corvale::dictation::actions"); }

// Switches unit at one millisecond: 999 microseconds print as 999µs, 1530 as 1.53ms.
std::string elapsed_since(Steady::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count();
  return us >= 1000 ? fmt::format("{:.2f}ms", static_cast<double>(us) / 1000.0) : fmt::format("{}µs", us);
}

std::mutex& observer_mu() {
  static std::mutex mu;
  return mu;
}
// Read and replace this only while holding the observer mutex, since stop tasks and the setter may
// run on different threads.
std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

void report(host::App& app, const OperationContext& context, std::string_view message) {
  (void)companion::report_recording_error(app, context, message);  // stale or no companion: nothing to show
}

// Passing the operation id keeps a late cleanup from clearing the target of a newer recording.
void clear_paste_operation(host::App& app, const OperationContext& context) {
  if (auto target = app.try_state<PasteTargetSession>())
    (void)target->clear_operation(context.operation_id);  // false: it tracked another operation
}

// ---------------------------------------------------------------- the start

// The sessions of the chosen road; the session id, or none after a session failure was logged.
std::optional<std::string> start_sessions(host::App& app, Road road, std::string_view binding_id,
                                          const OperationContext& context, bool targeting,
                                          const std::optional<std::string>& token,
                                          const settings::AppSettings& settings) {
  auto streaming = app.try_state<StreamingTranscriptionManager>();
  auto chunked = app.try_state<ChunkedTranscriptionManager>();
  switch (road) {
    case Road::CloudLive: {
      auto cloud = app.try_state<CloudDictationManager>();
      // The road was chosen with a token present, but the caller reads the token again for this
      // call, so its absence has to be handled here too.
      if (!cloud || !token) {
        logger()->error("Failed to start cloud dictation session: {}",
                        cloud ? "no auth token" : "cloud dictation is not available");
        return std::nullopt;
      }
      cloud->start_live_session({*token, settings.selected_language, settings.dictation_mode, settings.dictation_macros,
                                 settings.custom_words},
                                cloud_dictation::make_realtime_inserter(app));
      // The cloud roads return no session id of their own, so the operation id serves as the one
      // the overlay receives.
      return context.operation_id.to_string();
    }
    case Road::CloudPaste: {
      auto cloud = app.try_state<CloudDictationManager>();
      if (!cloud) {
        logger()->error("Failed to start cloud dictation session: cloud dictation is not available");
        return std::nullopt;
      }
      // Context is gathered only for a dictation aimed at another application; a workspace
      // recording, or one begun while this app has the focus, starts with an empty one.
      cloud->start_paste_session(targeting ? cloud_dictation::capture_dictation_context()
                                           : cloud_dictation::DictationContext{});
      return context.operation_id.to_string();
    }
    case Road::LocalMixed: {
      logger()->info("Using rolling mixed transcription for system-audio recording");
      // This road takes its text from the chunked manager alone, so a streaming session that is
      // still open is cancelled first.
      if (streaming) streaming->cancel_session();
      if (!chunked) {
        logger()->error("Failed to start mixed transcription session: {}", "Chunked transcription manager unavailable");
        return std::nullopt;
      }
      auto id = chunked->start_mixed_session(context);
      if (!id) {
        logger()->error("Failed to start mixed transcription session: {}", id.error().message);
        return std::nullopt;
      }
      return *id;
    }
    case Road::LocalChunkedWithStreaming:
    case Road::LocalChunkedAlone: {
      // Streaming is optional on this road: a missing manager or a failed start is logged and the
      // recording goes on. Only the chunked session, which yields the final transcript, decides
      // whether the start succeeds.
      if (road == Road::LocalChunkedWithStreaming) {
        if (!streaming) {
          logger()->error("Failed to start streaming session: {}", "Streaming manager unavailable");
        } else if (auto started = streaming->start_streaming_session(binding_id, context); !started) {
          logger()->error("Failed to start streaming session: {}", started.error().message);
        }
      }
      if (!chunked) {
        logger()->error("Failed to start chunked transcription session: {}",
                        "Chunked transcription manager unavailable");
        return std::nullopt;
      }
      auto id = chunked->start_session(context);
      if (!id) {
        logger()->error("Failed to start chunked transcription session: {}", id.error().message);
        return std::nullopt;
      }
      return *id;
    }
  }
  // Reached only by a value outside the listed roads; the caller treats it as a failed start.
  return std::nullopt;
}

// Undoes a start whose sessions failed. The tray and the recording overlay are not touched,
// because start changes them only after the sessions are up. The report comes before the recording
// is finished, while the context is still current.
void session_failure(host::App& app, UserSession& session, const OperationContext& context) {
  if (auto streaming = app.try_state<StreamingTranscriptionManager>()) streaming->cancel_session();
  clear_paste_operation(app, context);
  report(app, context, kSessionFailed);
  session.finish_recording(context);
}

// ---------------------------------------------------------------- the stop task

struct StopTask {
  // The app is held by reference and must outlive the task, while the session and the audio
  // manager are shared, so a running task keeps both alive.
  host::App& app;
  std::string binding_id;
  OperationContext context;
  std::shared_ptr<UserSession> session;
  std::shared_ptr<AudioRecordingManager> audio;
  // Holds nothing useful until run() has stopped the recording; the local road reads it
  // afterwards.
  RecordingStopOutcome outcome;

  // Announces the named step, then tells whether the operation is still the current one. The
  // observer is copied under the lock and called outside it, so it may replace itself without a
  // deadlock. It runs before the check, so an operation it ends at a step is seen as stale at that
  // same step.
  bool current(std::string_view step) const {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(observer_mu());
      fn = observer();
    }
    if (fn) fn(step);
    return session->is_current(context);
  }

  // The common ending for roads that hand the operation to nobody else. Call it after the last
  // report, since it finishes the recording. With the flag set the overlay shows the unavailable
  // state instead of disappearing.
  void return_to_idle(bool unavailable) const {
    clear_paste_operation(app, context);
    if (unavailable) {
      overlay::emit_show_overlay(app, "unavailable");
    } else {
      overlay::hide_recording_overlay(app);
    }
    tray::change_tray_icon(app, tray::TrayIconState::Idle);
    session->finish_recording(context);
  }

  // What the recording left: no audio, an error text, or a transcript (complete or with gaps).
  struct Recorded {
    // Exactly one of the three members is set by finalize_recording. The local road relies on that
    // when it reads the transcript after ruling out the other two.
    bool no_audio = false;
    std::optional<std::string> error;
    std::optional<chunked_transcription::FinalizedTranscript> finalized;
  };

  void run();
  void local_road();
  Recorded finalize_recording(ChunkedTranscriptionManager* chunked, Steady::time_point road_started);
  void no_audio_road(StreamingTranscriptionManager* streaming, const std::optional<StreamingFinalization>& streamed,
                     StreamingMode mode);
  void failed_road(const std::string& error, const std::optional<StreamingFinalization>& streamed, StreamingMode mode);
  void transcript_road(const std::string& transcript, StreamingTranscriptionManager* streaming,
                       const std::optional<StreamingFinalization>& streamed, StreamingMode mode,
                       Steady::time_point road_started);
  void recovery_note(const std::string& transcript);
  void workspace_delivery(const std::optional<std::string>& transcript, bool error);
  void push_to_main_window(const std::string& transcript);
  void formatted_insertion(const std::string& transcript, const settings::AppSettings& settings);
};

// Wraps a payload with its operation, so that a receiver can tell which recording it belongs to: a
// saved note 42 is sent as a context object beside data holding the id "42".
json envelope(const OperationContext& context, json data) {
  return json{{"context", json(context.to_json())}, {"data", std::move(data)}};
}

// Blocking calls are followed by a new currency check, because the user may sign out or start
// another recording while they run. The microphone is stopped before any road is tried, so all of
// them work on a finished recording.
void StopTask::run() {
  logger()->debug("Starting async transcription task for binding: {}", binding_id);
  if (!current("task")) return;
  // A missing audio manager is treated like a recording that was not running, which the local road
  // later reports as no audio.
  outcome = audio ? audio->stop_recording(binding_id, context.operation_id) : RecordingStopOutcome::not_active();
  if (!current("stopped")) return;
  // Read anew at the stop, because the token present at the start may have changed while the user
  // was speaking.
  const auto token = session->get_auth_token();
  if (auto cloud = app.try_state<CloudDictationManager>()) {
    // A live session is recognised by its state, not by the road chosen at the start; settings
    // changed during the recording do not redirect it.
    if (cloud->is_live_active()) {
      auto drained = cloud->finish_live_session();  // blocks up to 8 s for the final text
      if (!current("live")) return;
      finish_cloud_live_road(app, *session, context, std::move(drained), live_road_deps(app, cloud->client()));
      return;
    }
    if (auto taken = cloud->take_paste_samples()) {
      if (token) {
        run_cloud_paste_road(
            {app, binding_id, context, session, [this](std::string_view step) { return current(step); }}, *token,
            std::move(taken->first), std::move(taken->second));
        return;
      }
      logger()->debug("Dropping the cloud paste buffer: no auth token");  // the local road goes on below
    }
  }
  local_road();
}

// Turns the stopped recording into text and picks the ending. The order of the tests matters: a
// transcript with gaps comes first whatever the binding, the workspace next because it has its own
// messages, and then missing audio, errors and the finished transcript.
void StopTask::local_road() {
  const auto road_started = Steady::now();
  auto streaming = app.try_state<StreamingTranscriptionManager>();
  auto chunked = app.try_state<ChunkedTranscriptionManager>();
  // Read before the streaming session is finalized below. The later roads need it to know whether
  // pieces were already pasted during the recording.
  const StreamingMode mode = streaming ? streaming->get_current_mode(context) : StreamingMode::Disabled;
  if (!current("road")) return;

  Recorded recorded = finalize_recording(chunked.get(), road_started);
  const auto& finalized = recorded.finalized;
  // Text with gaps is kept as a note instead of being inserted. Leaving here skips the streaming
  // finalization, so the note's own path cancels that session.
  if (finalized && finalized->incomplete) {
    recovery_note(finalized->text);
    return;
  }
  std::optional<StreamingFinalization> streamed;
  // Done for missing audio and errors too, since their roads need the session id to close the
  // stream. A value here also proves that the manager exists, which lets those roads use its
  // pointer without a test.
  if (streaming) streamed = streaming->finalize_session(context);
  if (finalized) companion::finalize_transcript(app, context, finalized->text);

  // Tested before the missing-audio case, so a workspace recording without audio arrives there
  // with no transcript and no error and is reported as no speech.
  if (binding_id == kWorkspace) {
    workspace_delivery(finalized ? std::optional(finalized->text) : std::nullopt, recorded.error.has_value());
    return;
  }
  if (recorded.no_audio) {
    if (!current("no-audio")) return;
    no_audio_road(streaming.get(), streamed, mode);
    return;
  }
  if (!current("result")) return;
  if (recorded.error) {
    failed_road(*recorded.error, streamed, mode);
    return;
  }
  // Neither missing audio nor an error is left at this point, so the transcript is present.
  transcript_road(finalized->text, streaming.get(), streamed, mode, road_started);
}

// Sorts the outcome of the stop into no audio, an error or a transcript. A capture that ended with
// a warning is still finalized, so speech recorded before the trouble is not thrown away.
StopTask::Recorded StopTask::finalize_recording(ChunkedTranscriptionManager* chunked,
                                                Steady::time_point road_started) {
  Recorded recorded;
  using Kind = RecordingStopOutcome::Kind;
  if (outcome.kind == Kind::NotActive) {
    recorded.no_audio = true;
    return recorded;
  }
  if (outcome.kind == Kind::Stopped) {
    logger()->debug("Rolling mixed recording stopped in {}", elapsed_since(road_started));
  } else {
    logger()->error("Capture stopped with an error: {}", outcome.warning);
    // Has to precede the finalization below, so that the chunked manager knows of the broken
    // capture when it assembles the result.
    if (chunked) chunked->capture_failed(context);
  }
  if (!chunked) {
    // A capture warning says more about the cause than the missing manager does, so it is
    // preferred when there is one.
    recorded.error = outcome.kind == Kind::StoppedWithWarning
                         ? outcome.warning
                         : "Chunked transcription manager unavailable for rolling recording";
  } else if (auto done = chunked->finalize_session(context)) {
    recorded.finalized = std::move(*done);
  } else {
    recorded.error = "Recording session is no longer available";
  }
  return recorded;
}

// A streaming session still has to be completed although there is no text, so its completion is
// sent with an absent transcript.
void StopTask::no_audio_road(StreamingTranscriptionManager* streaming,
                             const std::optional<StreamingFinalization>& streamed, StreamingMode mode) {
  logger()->debug("No samples retrieved from recording stop");
  report(app, context, kNoAudio);
  if (streamed) {
    const bool emitted = streaming->emit_completion(*streamed, std::nullopt);
    // Once a real-time completion is sent, the cleanup is left to whoever receives it, and the
    // scheduled fallback covers the case where the operation is never finished.
    if (mode == StreamingMode::RealTime && emitted) {
      schedule_streaming_cleanup_fallback(app, session, context);
      return;
    }
  }
  return_to_idle(false);
}

void StopTask::failed_road(const std::string& error, const std::optional<StreamingFinalization>& streamed,
                           StreamingMode mode) {
  // The message is reported before the return to idle, in every mode: a report for a context
  // that is already finished would be dropped as stale.
  if (mode == StreamingMode::RealTime && streamed)
    app.emit_best_effort("streaming-session-cancelled", json{{"sessionId", streamed->session_id}});
  // The detailed reason stays in the log; the user sees a fixed message.
  logger()->error("Recording transcription failed: {}", error);
  report(app, context, kTranscriptionFailed);
  return_to_idle(true);
}

// Completes the streaming session, then delivers the text unless real-time mode has already done
// so. The two flags record that an ending was arranged, so the blank-transcript branch does not go
// idle while a fallback is pending or after the return to idle has run.
void StopTask::transcript_road(const std::string& transcript, StreamingTranscriptionManager* streaming,
                               const std::optional<StreamingFinalization>& streamed, StreamingMode mode,
                               Steady::time_point road_started) {
  bool fallback_scheduled = false;
  bool idle = false;
  if (streamed) {
    const bool emitted = streaming->emit_completion(*streamed, transcript);
    if (mode == StreamingMode::RealTime && emitted) {
      schedule_streaming_cleanup_fallback(app, session, context);
      fallback_scheduled = true;
    } else if (mode == StreamingMode::RealTime) {
      // The completion could not be sent, so no receiver will clean up; the session is declared
      // cancelled and the operation ends right here.
      app.emit_best_effort("streaming-session-cancelled", json{{"sessionId", streamed->session_id}});
      return_to_idle(true);
      idle = true;
    }
  }
  logger()->debug("Transcription completed in {} ({} chars)", elapsed_since(road_started),
                  unicode::code_point_count(transcript));

  // Trimmed before the test, so a transcript of nothing but spaces or line breaks counts as no
  // speech.
  if (unicode::unicode_trim(transcript).empty()) {
    report(app, context, kNoSpeech);
    if (!fallback_scheduled && !idle) return_to_idle(false);
    return;
  }
  // The pieces went into the field while the user spoke, so inserting the whole transcript now
  // would put the text there twice.
  if (mode == StreamingMode::RealTime) {
    logger()->debug("Real-time streaming complete, chunks already pasted");
    return;
  }
  // Read at delivery and not carried over from the start, so a switch changed during the recording
  // decides where this transcript goes.
  const auto settings = settings::get_settings(app);
  if (settings.ai_scribe_enabled) {
    push_to_main_window(transcript);
  } else {
    formatted_insertion(transcript, settings);
  }
}

// The recovery note itself: the transcript with its gap markers in the user's local notes.
Result<int64_t> save_recovery_note(host::App& app, UserSession& session, const OperationContext& context,
                                   const std::string& transcript) {
  // Cancels only the session of this context, leaving alone a stream that belongs to a newer
  // recording.
  if (auto streaming = app.try_state<StreamingTranscriptionManager>()) streaming->cancel_session_for(context);
  auto notes = app.try_state<local_scribes::LocalScribesManager>();
  const std::string title = recovery_note_title(std::chrono::system_clock::now());
  // The write runs inside the session's authorization for this context. A missing note store comes
  // back through the same result as a failed write, so callers have one error path.
  return session.with_recording_authorization(context, [&]() -> Result<int64_t> {
    if (!notes) return fail("Local notes are not available");
    return notes->add_entry(context.user_id, title, transcript, std::nullopt);
  });
}

// Saves first and tells the user afterwards, so the message always matches what happened to the
// note.
void StopTask::recovery_note(const std::string& transcript) {
  if (!current("recovery")) return;
  Result<int64_t> saved = save_recovery_note(app, *session, context, transcript);
  std::string_view message;
  if (saved) {
    // If the operation went stale during the save, the note stays but nothing is announced, and
    // the state of the newer operation is left untouched.
    if (!current("recovery-saved")) return;
    app.emit_best_effort("recording-recovery-saved", envelope(context, json{{"id", std::to_string(*saved)}}));
    message = kRecoverySaved;
  } else {
    logger()->error("Could not save incomplete transcript: {}", saved.error().message);
    message = kRecoveryNotSaved;
  }
  // Reported before the recording is finished below, or the message would be dropped as stale. The
  // refresh comes last, so that the companion sees the finished state.
  report(app, context, message);
  clear_paste_operation(app, context);
  session->finish_recording(context);
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  companion::refresh(app);
}

// Sends the workspace its transcript or one error message. Only the error path ends the recording
// here; after a transcript the operation stays open on purpose, so adding a finish to that branch
// would make the context stale before the window has used it.
void StopTask::workspace_delivery(const std::optional<std::string>& transcript, bool error) {
  if (!current("workspace")) return;
  if (transcript && !unicode::unicode_trim(*transcript).empty()) {
    app.emit_best_effort("workspace-transcript", envelope(context, json{{"id", util::Uuid::new_v4().to_string()},
                                                                        {"transcript", *transcript}}));
    return;  // the main window completes the operation once it holds the transcript
  }
  // The flag separates a failed transcription from a recording that merely held no words. Missing
  // audio carries no error and so gets the no-speech message.
  const std::string_view message = error ? kWorkspaceFailed : kNoSpeech;
  report(app, context, message);
  app.emit_best_effort("workspace-recording-error", envelope(context, json{{"message", message}}));
  overlay::hide_recording_overlay(app);
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  session->finish_recording(context);
}

// Hands the transcript to the main window. The cache and the clipboard are filled before the event
// goes out, so the text can still be recovered if the window does not take it.
void StopTask::push_to_main_window(const std::string& transcript) {
  const std::string id = util::Uuid::new_v4().to_string();
  auto cache = app.try_state<last_scribe::LastScribeCache>();
  if (!current("push")) return;
  Result<> kept = session->with_recording_authorization(context, [&]() -> Result<> {
    if (cache) cache->set(context.user_id, transcript, std::nullopt);
    return clipboard::copy_to_clipboard(transcript, app);
  });
  if (!kept) {
    // A failure has two meanings here. If the operation is no longer current, the transcript must
    // not be delivered and the road ends silently; if only the copy failed, that is logged and the
    // event is still sent.
    if (!session->is_current(context)) return;
    logger()->error("Could not preserve transcript on clipboard: {}", kept.error().message);
  }
  logger()->debug("Emitting corvale-push-transcript (id={}, len={})", id, transcript.size());
  app.emit_best_effort("corvale-push-transcript",
                       json{{"id", id},
                            {"transcript", transcript},
                            {"context", json(context.to_json())}});  // the note road's only output
}

// Applies the user's macros and custom words, then queues the insertion. The formatter is built
// for streamed pieces, so the whole transcript goes in as a single piece and is flushed before the
// output is read.
void StopTask::formatted_insertion(const std::string& transcript, const settings::AppSettings& settings) {
  audio_toolkit::dictation_format::StreamingDictationFormatter formatter(settings.dictation_macros,
                                                                         settings.custom_words);
  (void)formatter.push(transcript);  // the whole output is read below
  (void)formatter.flush();
  std::string text = formatter.output();
  // Formatting can leave nothing visible. The raw transcript is then inserted instead, which the
  // caller has already checked is not blank.
  if (unicode::unicode_trim(text).empty()) text = transcript;
  if (!current("insert")) return;
  // The job checks currency again on the main thread, and ends the recording itself.
  if (!insert_local_dictation(app, context, std::move(text), app.try_state<last_scribe::LastScribeCache>()))
    logger()->error("Text insertion failed: {}", "the main loop has stopped");
}

}  // namespace

// ---------------------------------------------------------------- public

std::string_view to_string(Road road) {
  switch (road) {
    case Road::CloudLive: return "cloud live";
    case Road::CloudPaste: return "cloud paste";
    case Road::LocalMixed: return "local mixed";
    case Road::LocalChunkedWithStreaming: return "local chunked with streaming";
    case Road::LocalChunkedAlone: return "local chunked alone";
  }
  // Covers a value outside the listed roads, so that logging one still yields a name.
  return "unknown";
}

// The cloud needs all three conditions: scribe off, privacy mode off and a token. With those met
// and streaming on, an ordinary dictation goes live, while a workspace recording takes the paste
// road because it has no field to type into.
Road choose_road(const RoadInputs& in) {
  if (!in.ai_scribe && !in.privacy_mode && in.has_token)
    return in.streaming_mode && !in.workspace ? Road::CloudLive : Road::CloudPaste;
  // Tested before the workspace, so a workspace recording with system audio is mixed as well. In
  // start() mixing requires the scribe setting, which rules the cloud out, so the two never
  // compete there.
  if (in.mixed) return Road::LocalMixed;
  return in.workspace ? Road::LocalChunkedAlone : Road::LocalChunkedWithStreaming;
}

// Saves an unfinished recording directly in the calling thread, without a stop task, since
// background work may not get to run during exit.
Result<int64_t> keep_recording_at_exit(host::App& app,
                                       const chunked_transcription::UnfinishedTranscript& unfinished) {
  auto session = app.try_state<UserSession>();
  if (!session) return fail("No user session");
  // A signed-out user's or a replaced recording's transcript is not theirs to keep: nothing to log.
  if (!session->is_current(unfinished.context)) return fail("Operation context is stale");
  auto saved = save_recovery_note(app, *session, unfinished.context, unfinished.text);
  if (!saved) {
    logger()->error("Could not save incomplete transcript: {}", saved.error().message);
    return saved;
  }
  logger()->info("Kept the unfinished recording as local note {}", *saved);
  app.emit_best_effort("recording-recovery-saved",
                       envelope(unfinished.context, json{{"id", std::to_string(*saved)}}));
  // Reached only after a successful save; a failed one returns earlier and leaves the recording
  // open.
  session->finish_recording(unfinished.context);
  return saved;
}

std::string recovery_note_title(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Uses the user's local time zone, in the reentrant form that writes into its own buffer and not
  // into a shared one.
  localtime_r(&t, &local);
  char stamp[32];
  // Year to minute takes 16 characters with a four-digit year, well within the buffer. The
  // returned length, not a terminator, sets the end of the stamp.
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
  return fmt::format("Incomplete transcript \u2014 {}", std::string_view(stamp, n));
}

// Ends a real-time operation that nobody has finished within the delay. The values go to the
// coroutine as parameters and not as lambda captures: parameters are copied into its frame, while
// captures would die with the temporary closure at the first suspension.
void schedule_streaming_cleanup_fallback(host::App& app, std::shared_ptr<UserSession> session, OperationContext context,
                                         Steady::duration delay) {
  // The runtime destroys the pending coroutine at exit, so nothing outlives the app.
  app.runtime().spawn([](host::App& app, std::shared_ptr<UserSession> session, OperationContext context,
                         Steady::duration delay) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // In the normal case the receiver of the completion has already finished the operation, and
    // the timer has nothing left to do.
    if (!session->is_current(context)) co_return;
    // Hiding the overlay waits for the main thread: not on the io thread, which every connection
    // of the bridge shares.
    app.spawn_task([&app, session = std::move(session), context = std::move(context)] {
      // Checked again because time passes before the task runs; without this, a recording started
      // in between would lose its overlay and tray state.
      if (!session->is_current(context)) return;
      clear_paste_operation(app, context);
      overlay::hide_recording_overlay(app);
      tray::change_tray_icon(app, tray::TrayIconState::Idle);
      session->finish_recording(context);
    });
  }(app, std::move(session), std::move(context), delay));
}

// Replaces the observer for every stop task. An empty function turns it off, since the checkpoint
// tests it before calling.
void set_stop_checkpoint_observer(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(observer_mu());
  observer() = std::move(fn);
}

// Logs the press and reports success without opening a recording or touching the session.
bool TestAction::start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  logger()->info("Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text, app.context().product_name);
  return true;
}

void TestAction::stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  logger()->debug("Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text, app.context().product_name);
}

// Returns true only when the microphone is running. The checks up to the opening of the operation
// can simply return, as nothing has been changed yet; from there on every failure has to finish
// the recording, or the operation would stay open with no audio behind it.
bool TranscribeAction::start(host::App& app, std::string_view binding_id, std::string_view) {
  const auto started = Steady::now();
  logger()->debug("TranscribeAction::start called for binding: {}", binding_id);
  auto session = app.try_state<UserSession>();
  if (!session || !session->get_user_id()) {
    logger()->error("Shortcut blocked: User is not authenticated");
    app_lifecycle::show_main_window(app);
    return false;
  }
  if (companion::rehearsing(app)) {
    app.emit_best_effort("walkthrough-shortcut", nullptr);  // the walkthrough shows the practice press itself
    return false;
  }
  // Missing setup brings the main window forward before the event, so the message has a visible
  // place to appear.
  if (auto setup = companion::recording_setup_message(app)) {
    app_lifecycle::show_main_window(app);
    app.emit_best_effort("recording-setup-needed",
                         json{{"message", setup->message}, {"permissions", setup->needs_permissions}});
    return false;
  }
  auto begun = session->begin_recording_internal(true);
  if (!begun) {
    logger()->error("Shortcut blocked: User is not authenticated");
    return false;
  }
  // Copied out, because the tasks, sessions and reports that follow all identify this recording by
  // it.
  const OperationContext context = *begun;
  companion::begin_transcript(app, context);
  const auto settings = settings::get_settings(app);
  // The formatter at this dictation's end checks words' spelling: the dictionaries load meanwhile.
  audio_toolkit::dictation_format::prepare_spelling_dictionaries();

  const bool workspace = binding_id == kWorkspace;
  // When the app itself has the focus there is no foreign field to paste into, so no target is
  // captured, just as for the workspace.
  const bool targeting = !workspace && !clipboard::is_corvale_focused(app);
  std::optional<std::string> token;
  if (auto target = app.try_state<PasteTargetSession>())
    token = target->recording_started(targeting, targeting, context.operation_id, settings.compatibility_paste_enabled);
  log::get("corvale::dictation::actions")
      ->info("Insertion capture operation={} source={} attempted={} captured={}", context.operation_id.to_string(),
             binding_id, targeting, token.has_value());

  namespace sc = native::screen_capture;
  // The permission query comes last, so it is made only when system audio and the scribe are both
  // switched on and capture exists on this system.
  const bool mixed = sc::screen_capture_is_available() && settings.system_audio_enabled && settings.ai_scribe_enabled &&
                     sc::screen_capture_check_permission();
  const Road road = choose_road({.ai_scribe = settings.ai_scribe_enabled,
                                 .privacy_mode = settings.privacy_mode_enabled,
                                 .has_token = session->get_auth_token().has_value(),
                                 .streaming_mode = settings.streaming_mode_enabled,
                                 .workspace = workspace,
                                 .mixed = mixed});
  const auto session_id =
      start_sessions(app, road, binding_id, context, targeting, session->get_auth_token(), settings);
  if (!session_id) {
    // Nothing visible has been shown yet, so this cleanup is shorter than the one for a microphone
    // that fails below.
    session_failure(app, *session, context);
    return false;
  }

  // The tray and the overlay change before the microphone opens, so the user sees a reaction while
  // the device is starting. A failed start therefore has to take both back.
  tray::update_tray_menu_with_timer(app, tray::TrayIconState::Recording, "00:00");
  if (auto tray_icon = app.try_state<host::TrayIcon>()) tray_icon->set_title("00:00");
  overlay::emit_show_overlay(app, "recording", *session_id);

  const auto mic_started = Steady::now();
  auto audio = app.try_state<AudioRecordingManager>();
  // The operation id given here is the one the stop task later passes to stop the recording.
  const bool recording = audio && audio->try_start_recording(std::string(binding_id), mixed, context.operation_id);
  if (recording) {
    logger()->debug("Recording started in {}", elapsed_since(mic_started));
    companion::refresh(app);
    // Played only after the recording is known to run, so the sound never announces a recording
    // that failed to start.
    audio_feedback::play_recording_start_sound(app);
  } else {
    // Undoes the whole start. The cancellations cover the cloud, streaming and chunked managers
    // without asking which road was chosen, so a new kind of session must be added here as well.
    session->finish_recording(context);
    if (auto cloud = app.try_state<CloudDictationManager>()) cloud->cancel_session();
    if (auto streaming = app.try_state<StreamingTranscriptionManager>()) streaming->cancel_session();
    if (auto chunked = app.try_state<ChunkedTranscriptionManager>()) chunked->cancel_matching_session(std::nullopt);
    clear_paste_operation(app, context);
    overlay::hide_recording_overlay(app);
    tray::change_tray_icon(app, tray::TrayIconState::Idle);
    logger()->debug("Failed to start recording");
    companion::report(app, "unavailable");
  }
  logger()->debug("TranscribeAction::start completed in {}", elapsed_since(started));
  return recording;
}

// Does only the quick part in the caller's thread: find the recording, claim its stop and give
// feedback. Draining the audio and transcribing may take seconds and run in the spawned task.
void TranscribeAction::stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  const auto started = Steady::now();
  logger()->debug("TranscribeAction::stop called for binding: {}", binding_id);
  auto session = app.try_state<UserSession>();
  auto context = session ? session->recording_context() : std::nullopt;
  if (!context) {
    logger()->debug("Ignoring stop without an active recording context");
    return;
  }
  // The text "operation:abc" stops the recording only if its id is "abc", so a late request cannot
  // end a newer one. Text without the prefix stops whichever recording is active.
  if (shortcut_text.size() >= kOperationPrefix.size() && shortcut_text.starts_with(kOperationPrefix) &&
      shortcut_text.substr(kOperationPrefix.size()) != context->operation_id.to_string())
    return;
  // A refused claim ends the call before the sound and the task, so a repeated stop does not
  // process the same recording again.
  if (!session->claim_recording_stop(*context)) return;

  tray::change_tray_icon(app, tray::TrayIconState::Transcribing);
  overlay::emit_show_overlay(app, "transcribing");
  audio_feedback::play_recording_stop_sound(app);

  // Shared ownership lets the task outlive this call. Its outcome starts empty and is filled in
  // once run() has stopped the audio.
  auto task = std::make_shared<StopTask>(
      StopTask{app, std::string(binding_id), *context, session, app.try_state<AudioRecordingManager>(), {}});
  app.spawn_task([task] { task->run(); });
  logger()->debug("TranscribeAction::stop completed in {}", elapsed_since(started));
}

// Built on the first call, which the language makes safe for several threads at once, and not
// changed afterwards. The callers share the same action objects.
const ActionMap& action_map() {
  static const ActionMap map = [] {
    ActionMap m;
    m.emplace("transcribe", std::make_shared<TranscribeAction>());
    m.emplace("test", std::make_shared<TestAction>());
    return m;
  }();
  return map;
}

}  // namespace corvale::actions
