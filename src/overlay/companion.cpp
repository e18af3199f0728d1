/*
 * Works out what the recording companion shows and carries out its visit controls. snapshot()
 * merges the user session, the recording manager, the settings and the setup check with the
 * CompanionUi memory; refresh() applies the result to the pill and sends it as an event. Changes
 * to CompanionUi are made under its mutex, and any refresh or transcript event comes after its
 * release. Transcript updates pass two gates: the operation must be current in the user session
 * and must be the one begin_transcript() registered. The controls check the session first, then
 * act through the recording manager or the transcribe action.
 */
#include "overlay/companion.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "audio/audio.h"
#include "cloud/cloud_dictation.h"
#include "engines/model.h"
#include "identity/user_session.h"
#include "native/permissions.h"
#include "native/screen_capture.h"
#include "overlay/overlay.h"
#include "overlay/overlay_geometry.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "shell/app_lifecycle/events.h"
#include "shell/operation_controls.h"
#include "shell/tray.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::companion {
namespace {

using audio::AudioRecordingManager;
using user_session::UserSession;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

auto logger() { return log::get("corvale::overlay::companion"); }

// Counted in code points by first_characters(), not in bytes, so a message of 240 accented letters
// is kept whole.
constexpr size_t kErrorCharacters = 240;

// States that may outlive their operation: report("idle") leaves them in place, and snapshot()
// uses them as the phase once no recording context is left. A leftover such as "recording" is not
// among them and shows as "idle".
bool is_outcome(std::string_view state) {
  return state == "sent" || state == "copied" || state == "inserted" || state == "finished" || state == "unavailable";
}

// An absent value becomes JSON null, so its key stays in the record.
ojson nullable(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The first `count` characters (code points), never splitting one.
std::string first_characters(std::string_view text, size_t count) {
  // pos stands on a code point boundary after each step. With count 2 and "é€x" it goes 0, 2, 5,
  // and the first five bytes are returned. A text shorter than count comes back whole.
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) (void)unicode::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// Takes a copy made under the mutex and is called after its release. Two threads may therefore
// emit in either order; the view's revision, raised under the mutex, tells which is newer.
void emit_transcript(host::App& app, const TranscriptView& view) {
  app.emit_ordered_best_effort("companion-transcript", view.to_json());
}

// The pill follows the snapshot: a change of visibility first collapses the panel.
void align_pill(host::App& app, bool visible) {
  // Leaving early when the visibility already matches matters: refresh() runs on many state
  // changes, and without this check each one would collapse a panel the user has open.
  auto pill = app.window(overlay::kOverlayWindow);
  if (!pill || pill->is_visible() == visible) return;
  (void)overlay_geometry::change_layout(app, false, std::nullopt);  // a panel left open closes with the pill
  (void)(visible ? pill->show() : pill->hide());                    // only a destroyed pill refuses
}

// The text form in which operation ids reach the page, and in which pause_visit() and
// finish_visit() compare the ids they are given.
std::string uuid_text(const OperationContext& c) { return c.operation_id.to_string(); }

}  // namespace

// ---------------------------------------------------------------- records

ojson TranscriptView::to_json() const {
  auto list = ojson::array();
  for (const auto& s : segments)
    list.push_back(ojson{{"sequence", s.sequence}, {"text", s.text}, {"finalized", s.finalized}});
  return ojson{
      {"operationId", nullable(operationId)}, {"revision", revision}, {"segments", list}, {"finalized", finalized}};
}

// The ordered JSON type keeps the keys as written here. A snapshot without a settings pointer,
// such as a default-constructed one, gives an empty object instead of dereferencing null.
ojson CompanionSnapshot::to_json() const {
  return ojson{{"revision", revision},
               {"phase", phase},
               {"elapsed", elapsed},
               {"operationId", nullable(operationId)},
               {"ready", ready},
               {"recordingReady", recordingReady},
               {"setupMessage", nullable(setupMessage)},
               {"needsPermissions", needsPermissions},
               {"visible", visible},
               {"systemAudio", systemAudio},
               {"captureError", nullable(captureError)},
               {"outputError", nullable(outputError)},
               {"clipboardReady", clipboardReady},
               {"transcript", transcript},
               {"transcriptView", transcriptView.to_json()},
               {"previewError", previewError},
               {"activeMicrophone", nullable(activeMicrophone)},
               {"dictationCommandMode", dictationCommandMode},
               {"canUseRaw", canUseRaw},
               {"settings", settings ? *settings : ojson::object()}};
}

// ---------------------------------------------------------------- CompanionState

void CompanionState::refresh(host::App& app) { companion::refresh(app); }
void CompanionState::report(host::App& app, std::string_view state) {
  {
    // With a transcript tracked, "idle" leaves "copied" as it is but turns "recording" into
    // "finished". With none tracked, "idle" is stored like any other state. A new "recording" also
    // drops the previous error, so it does not hang over the new visit.
    auto l = lock();
    if (state == "idle" && ui.transcript_context) {
      if (!is_outcome(ui.overlay_state)) ui.overlay_state = "finished";
    } else {
      ui.overlay_state = std::string(state);
      if (state == "recording") ui.last_error.reset();
    }
  }
  // Must stay outside the block above: snapshot() takes the same mutex, which is not recursive, so
  // refreshing under it would deadlock.
  companion::refresh(app);
}
void CompanionState::update_transcript(host::App& app, const OperationContext& context, uint32_t sequence,
                                       const std::string& text, bool finalized) {
  companion::update_transcript(app, context, sequence, text, finalized);
}
void CompanionState::preview_failed(host::App& app, const OperationContext& context) {
  companion::preview_failed(app, context);
}
Result<> CompanionState::report_recording_error(host::App& app, const OperationContext& context,
                                                std::string_view message) {
  // The session is asked before the mutex is taken. A late error from an earlier operation ends
  // here and cannot replace the state of the current one.
  auto session = app.try_state<UserSession>();
  if (!session || !session->is_current(context)) return fail("Recording is no longer current");
  {
    auto l = lock();
    // The user id is kept with the message because snapshot() shows it only while that same user
    // is signed in.
    ui.last_error = LastError{context.user_id, first_characters(message, kErrorCharacters)};
    ui.overlay_state = "unavailable";
  }
  companion::refresh(app);
  return {};
}
void CompanionState::set_transcription_backlog(host::App& app, const OperationContext& context, bool on) {
  companion::set_transcription_backlog(app, context, on);
}

// ---------------------------------------------------------------- snapshot

TranscriptView transcript_view(const CompanionUi& ui) {
  TranscriptView v;
  if (ui.transcript_context) v.operationId = uuid_text(*ui.transcript_context);
  v.revision = ui.transcript_revision;
  // Empty segments are left out of the view but stay in the map, where a finalized empty one still
  // blocks later updates to its sequence. The map yields segments in ascending sequence, whatever
  // order they arrived in.
  for (const auto& [sequence, entry] : ui.segments)
    if (!entry.text.empty()) v.segments.push_back({sequence, entry.text, entry.finalized});
  v.finalized = ui.transcript_finalized;
  return v;
}

// Not a pure read: it can pause the recording and it uses up a revision number. Session, recorder
// and setup are queried before the mutex is taken; the phase and the rest are then worked out from
// those local values and the locked CompanionUi. Never call it with the mutex held.
CompanionSnapshot snapshot(host::App& app) {
  const auto settings = settings::get_settings(app);
  auto session = app.try_state<UserSession>();
  const auto context = session ? session->recording_context() : std::nullopt;
  const auto user_id = session ? session->get_user_id() : std::nullopt;

  bool recording = false, paused = false, system_audio = false;
  uint64_t elapsed = 0;
  std::optional<std::string> capture_error, microphone;
  if (auto audio = app.try_state<AudioRecordingManager>()) {
    // A lost device pauses the visit at once, so no audio is silently missing from it.
    if (context && audio->is_recording() && !audio->is_paused() && audio->capture_error())
      (void)audio->set_paused(true, context->operation_id);  // the phase shows what happened
    // Read after the possible pause above, so a visit that was just paused for a lost device is
    // already reported as "paused" in this snapshot.
    recording = audio->is_recording();
    paused = audio->is_paused();
    elapsed = audio->elapsed_seconds();
    system_audio = audio->is_capturing_system_audio();
    if (recording) capture_error = audio->capture_error();
    microphone = audio->active_microphone();
  }
  const bool finishing = session && session->is_finishing();
  // Setup is checked only without a recording context. A running visit therefore carries no setup
  // message, and its recordingReady equals ready.
  const auto setup = context ? std::nullopt : recording_setup_message(app);

  auto state = app.try_state<CompanionState>();
  CompanionSnapshot s;
  s.settings = std::make_shared<const ojson>(settings::to_reply_json(settings));
  // Stands in for the memory when no CompanionState is registered, so the code below can read ui
  // without null checks.
  CompanionUi empty_ui;
  std::unique_lock<std::mutex> lock;
  if (state) lock = state->lock();
  const CompanionUi& ui = state ? state->ui : empty_ui;

  // The order decides. A claimed stop wins even if the recorder still reports recording, and
  // recording wins over a stored outcome. Without either, a context gives "starting", and no
  // context gives the outcome or "idle".
  if (context && finishing)
    s.phase = ui.overlay_state == "generating" ? "generating" : "transcribing";
  else if (recording)
    s.phase = paused ? "paused" : "recording";
  else if (!context)
    s.phase = is_outcome(ui.overlay_state) ? ui.overlay_state : "idle";
  else
    s.phase = "starting";

  // A running visit counts as ready even if the ready flag is off, so a signed-in user does not
  // lose the pill in the middle of a recording.
  s.ready = user_id.has_value() && (ui.ready || context.has_value());
  using settings::OverlayPosition;
  using settings::OverlayVisibility;
  // With RecordingOnly the pill shows for any phase but "idle". It thus stays up for an outcome
  // such as "copied" after recording ends, and goes once the phase falls back to "idle".
  s.visible = s.ready && settings.overlay_position != OverlayPosition::None &&
              (settings.overlay_visibility == OverlayVisibility::Always ||
               (settings.overlay_visibility == OverlayVisibility::RecordingOnly && s.phase != "idle"));
  if (setup) {
    s.setupMessage = setup->message;
    s.needsPermissions = setup->needs_permissions;
  }
  s.recordingReady = s.ready && !setup;
  if (auto cloud = app.try_state<cloud_dictation::CloudDictationManager>()) {
    s.dictationCommandMode = cloud->is_command_mode();
    s.canUseRaw = cloud->can_use_raw_for(user_id);
  }
  // Taken while the mutex is held, so a higher revision never carries an older CompanionUi.
  // fetch_add returns the value before the addition, so the first snapshot has revision 0.
  s.revision = state ? state->snapshot_revision.fetch_add(1) : 0;
  if (context) s.operationId = uuid_text(*context);
  s.elapsed = elapsed;
  s.systemAudio = system_audio;
  // Dismissal goes by text: the same capture error stays hidden, while one with different words is
  // shown again.
  if (capture_error != ui.dismissed_capture_error) s.captureError = capture_error;
  s.activeMicrophone = microphone;

  // The notice needs both the flag and a recorder that is really paused for the tracked operation,
  // so it disappears on resume even before the flag is cleared. It takes precedence over
  // last_error.
  if (ui.backlog_paused && paused && ui.transcript_context == context) {
    if (!ui.backlog_notice_dismissed) s.outputError = std::string(kBacklogMessage);
  } else if (ui.last_error && user_id && ui.last_error->user_id == *user_id) {
    s.outputError = ui.last_error->message;
  }

  // The text is given only to the user whose operation produced it. For anyone else the transcript
  // stays empty and just the revision is passed on.
  if (ui.transcript_context && user_id && ui.transcript_context->user_id == *user_id) {
    std::string joined;
    for (const auto& [sequence, entry] : ui.segments) {
      // Skipping empty entries before adding the separator avoids double spaces: "Hello", "" and
      // "there" give "Hello there".
      if (entry.text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += entry.text;
    }
    s.transcript = std::move(joined);
    s.transcriptView = transcript_view(ui);
  } else {
    s.transcriptView.revision = ui.transcript_revision;
  }
  // A flag left from an ended operation is not shown, since without a recording context there is
  // no live preview.
  s.previewError = context && ui.preview_error;
  s.clipboardReady = ui.overlay_state == "copied" && !recording;
  return s;
}

// One snapshot serves both the pill and the event, so the window's visibility and the visible
// field sent to the pages agree.
void refresh(host::App& app) {
  auto s = snapshot(app);
  align_pill(app, s.visible);
  app.emit_ordered_best_effort("companion-changed", s.to_json());
}

// Brings the pill into line as refresh() does, but hands the snapshot to the caller and sends no
// event.
CompanionSnapshot get_companion_snapshot(host::App& app) {
  auto s = snapshot(app);
  align_pill(app, s.visible);
  return s;
}

// Through the registered interface, so that a stand-in companion sees what is reported.
void report(host::App& app, std::string_view state) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->report(app, state);
}

// ---------------------------------------------------------------- live transcript

namespace {

// Asks the user session, and is called before the companion mutex is taken; tracks() reads
// CompanionUi and needs the mutex held. Both are needed: an operation can be current in the
// session while the companion still follows another transcript.
bool is_current(host::App& app, const OperationContext& context) {
  auto session = app.try_state<UserSession>();
  return session && session->is_current(context);
}

bool tracks(const CompanionUi& ui, const OperationContext& context) {
  return ui.transcript_context && *ui.transcript_context == context;
}

}  // namespace

bool rehearsing(host::App& app) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return false;
  auto lock = companion->lock();
  return companion->rehearsing();
}

void begin_transcript(host::App& app, const OperationContext& context) {
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  TranscriptView view;
  {
    auto l = companion->lock();
    auto& ui = companion->ui;
    // The context and the segments change under one lock, so a late update from the previous
    // operation either lands before the clearing or is refused by tracks().
    ui.transcript_context = context;
    ui.segments.clear();
    ui.preview_error = ui.transcript_finalized = ui.backlog_paused = ui.backlog_notice_dismissed = false;
    ui.last_error.reset();
    ui.dismissed_capture_error.reset();
    ui.overlay_state = "starting";
    // Counts on across operations and is never reset, so a view of the new transcript is always
    // numbered above the old ones.
    ++ui.transcript_revision;
    view = transcript_view(ui);
  }
  emit_transcript(app, view);
}

void update_transcript(host::App& app, const OperationContext& context, uint32_t sequence, const std::string& text,
                       bool finalized) {
  if (!is_current(app, context)) return;
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  TranscriptView view;
  {
    auto l = companion->lock();
    auto& ui = companion->ui;
    // After finalize_transcript() the text is settled; a slow worker's late segment must not alter
    // it.
    if (!tracks(ui, context) || ui.transcript_finalized) return;
    auto it = ui.segments.find(sequence);
    // A finalized segment is frozen. For one sequence, "hel" may become "hello" and then a
    // finalized "hello."; a provisional text arriving after that is dropped.
    if (it != ui.segments.end() && it->second.finalized) return;
    // These two filters spare listeners events that change nothing and keep blank previews from
    // wiping out visible text. A finalized update skips them: the same text still has to turn
    // final, and an empty one closes its sequence.
    if (!finalized) {
      if (it != ui.segments.end() && it->second.text == text) return;
      if (unicode::unicode_trim(text).empty()) return;
    }
    ui.segments[sequence] = SegmentEntry{finalized, text};
    // An accepted segment shows that the preview works again, so the earlier failure is withdrawn.
    ui.preview_error = false;
    ++ui.transcript_revision;
    view = transcript_view(ui);
  }
  emit_transcript(app, view);
}

// Settles the transcript on final_text. If the finalized segments already add up to it, they are
// kept with their sequences and leftover provisional ones are removed; otherwise a single segment
// replaces them all. "Hello" and "there" survive a final "Hello there", but "Hello there." becomes
// one segment with sequence 0.
void finalize_transcript(host::App& app, const OperationContext& context, const std::string& final_text) {
  if (!is_current(app, context)) return;
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  TranscriptView view;
  {
    auto l = companion->lock();
    auto& ui = companion->ui;
    if (!tracks(ui, context) || ui.transcript_finalized) return;
    std::string joined;
    for (const auto& [sequence, entry] : ui.segments) {
      if (!entry.finalized || entry.text.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += entry.text;
    }
    const std::string trimmed(unicode::unicode_trim(final_text));
    if (joined == trimmed) {
      std::erase_if(ui.segments, [](const auto& kv) { return !kv.second.finalized; });
    } else {
      ui.segments.clear();
      // An empty final text leaves no segments at all, yet the transcript still counts as
      // finalized and takes no more updates.
      if (!trimmed.empty()) ui.segments[0] = SegmentEntry{true, trimmed};
    }
    ui.preview_error = false;
    ui.transcript_finalized = true;
    ++ui.transcript_revision;
    view = transcript_view(ui);
  }
  emit_transcript(app, view);
}

void clear_transcript(host::App& app) {
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  TranscriptView view;
  {
    auto l = companion->lock();
    auto& ui = companion->ui;
    // Without a tracked context, late updates are refused by tracks(), and a following
    // report("idle") is stored as plain "idle" instead of keeping an outcome.
    ui.transcript_context.reset();
    ui.segments.clear();
    ui.preview_error = ui.transcript_finalized = ui.backlog_paused = false;
    ui.last_error.reset();
    ui.overlay_state.clear();
    ++ui.transcript_revision;
    view = transcript_view(ui);
  }
  emit_transcript(app, view);
}

// Only sets the flag and sends no event; the next snapshot carries it as previewError, and the
// next accepted segment clears it.
void preview_failed(host::App& app, const OperationContext& context) {
  if (!is_current(app, context)) return;
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  auto l = companion->lock();
  if (tracks(companion->ui, context) && !companion->ui.transcript_finalized) companion->ui.preview_error = true;
}

// ---------------------------------------------------------------- visit controls

Result<> ensure_idle(host::App& app) {
  auto session = app.try_state<UserSession>();
  if (session && session->recording_context())
    return fail("Finish the active visit before changing recording settings.");
  return {};
}

namespace {

std::shared_ptr<shortcut::ShortcutAction> transcribe_action(host::App& app) {
  return shortcut::find_action(app, shortcut::kTranscribeBindingId);
}

}  // namespace

Result<> pause_visit(host::App& app, bool paused, const std::optional<std::string>& operation_id) {
  auto session = app.try_state<UserSession>();
  const auto context = session ? session->recording_context() : std::nullopt;
  if (!context) return fail("This visit is no longer recording.");
  // The id is the visit the caller's controls were drawn for; a mismatch means another visit has
  // started since. Without an id the request applies to whichever visit is current.
  if (operation_id && *operation_id != uuid_text(*context))
    return fail("This visit has changed. Use the current recording controls.");
  // The session is asked again because the visit may have ended, or its stop been claimed, since
  // the context was read above.
  if (!session->get_user_id() || !session->recording_context() || session->is_finishing())
    return fail("This visit is no longer recording.");
  auto audio = app.try_state<AudioRecordingManager>();
  Result<> result =
      audio ? audio->set_paused(paused, context->operation_id) : Result<>(fail("This visit is no longer recording."));
  // Read back from the recorder instead of trusting the request. If a resume fails, the tray still
  // shows Paused, and the backlog flag is kept because audio is not running again.
  const bool now_paused = audio && audio->is_paused();
  if (result && !now_paused) set_transcription_backlog(app, *context, false);
  tray::change_tray_icon(app, now_paused ? tray::TrayIconState::Paused : tray::TrayIconState::Recording);
  // Runs after a failure too, so the controls return to the recorder's actual state; the error
  // itself goes back to the caller.
  refresh(app);
  return result;
}

Result<> finish_visit(host::App& app, const std::optional<std::string>& operation_id) {
  auto session = app.try_state<UserSession>();
  const auto context = session ? session->recording_context() : std::nullopt;
  if (!context) return fail("This visit is no longer recording.");
  if (operation_id && *operation_id != uuid_text(*context))
    return fail("This visit has changed. Use the current recording controls.");
  auto audio = app.try_state<AudioRecordingManager>();
  // The binding that started the recording is the one handed to stop(). When the recorder has none
  // left while the context still exists, the visit is treated as already finishing.
  const auto binding = audio ? audio->active_binding_id() : std::nullopt;
  if (!binding) return fail("This visit is already finishing.");
  if (auto action = transcribe_action(app))
    action->stop(app, *binding, "operation:" + uuid_text(*context));
  else
    logger()->warn("No transcribe action to finish the visit");
  refresh(app);
  return {};
}

Result<> start_companion_recording(host::App& app) {
  if (!snapshot(app).ready) return fail("Open Corvale to sign in and finish setup.");
  // Must come before ensure_idle(): a paused visit still holds its recording context and would be
  // refused there. Starting while paused therefore resumes the visit.
  if (auto audio = app.try_state<AudioRecordingManager>(); audio && audio->is_paused())
    return pause_visit(app, false, std::nullopt);
  if (auto r = ensure_idle(app); !r) return r;
  // The message is passed as an argument and not as the format string, so braces in it would not
  // be read as placeholders.
  if (auto setup = recording_setup_message(app)) return fail("{}", setup->message);
  auto action = transcribe_action(app);
  if (action && action->start(app, "transcribe", "companion")) {
    refresh(app);
    return {};
  }
  return fail("Couldn’t start. Open Corvale to check your microphone and recording setup.");
}

Result<> report_recording_error(host::App& app, const OperationContext& context, std::string_view message) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return fail("The companion is not available");
  return companion->report_recording_error(app, context, message);
}

// Answers the first thing that stands in the way of recording, or nothing when it can start. The
// order is microphone, cloud dictation, local model with call audio, failed download, and last the
// general "Preparing" text.
std::optional<SetupMessage> recording_setup_message(host::App& app) {
  // Comes first because cloud dictation and local models both need the microphone. An unregistered
  // permission state counts as no access.
  auto permission = app.try_state<native::MicrophonePermission>();
  if (!permission || permission->status() != 3)
    return SetupMessage{"Microphone access is needed. Open Corvale to finish setup.", true};
  const auto settings = settings::get_settings(app);
  auto session = app.try_state<UserSession>();
  if (!settings.ai_scribe_enabled && !settings.privacy_mode_enabled && session && session->get_auth_token())
    return std::nullopt;  // cloud dictation needs no local model
  auto models = app.try_state<model::ModelManager>();
  const auto info = models ? models->get_model_info(settings.selected_model) : std::nullopt;
  // A downloaded model with the Uzu engine does not satisfy the check, so the code goes on to the
  // download messages as if no model were there.
  if (info && info->is_downloaded && info->engine_type != model::EngineType::Uzu) {
    // Call audio is demanded only when scribe mode and system audio are both on; dictation with a
    // local model starts without that permission.
    if (settings.ai_scribe_enabled && settings.system_audio_enabled &&
        !native::screen_capture::screen_capture_check_permission())
      return SetupMessage{"Call audio needs access. Open Corvale to finish setup.", true};
    return std::nullopt;
  }
  // A download that failed prepares nothing: say so, and what still works.
  if (models) {
    const std::string recommended(models->recommended_first_model());
    // The selected model is looked at first, then the recommended one; an empty selection is
    // skipped. A model being downloaded again is passed over even if an earlier attempt failed, so
    // the user sees "Preparing" during the retry.
    for (const std::string& id : {settings.selected_model, recommended}) {
      const auto row = id.empty() ? std::nullopt : models->get_model_info(id);
      if (row && !row->is_downloading && models->download_failure(id)) {
        // With scribe mode off, this same combination has already returned above as cloud
        // dictation. So when it holds here, switching to Dictation is a real way out and the text
        // may offer it.
        const bool cloud = !settings.privacy_mode_enabled && session && session->get_auth_token();
        return SetupMessage{std::string(cloud ? kModelDownloadFailedCloud : kModelDownloadFailed), false};
      }
    }
  }
  return SetupMessage{"Preparing recording. Open Corvale to check progress.", false};
}

Result<> use_floating_bar(host::App& app) {
  if (!snapshot(app).ready) return fail("Finish sign-in and the walkthrough first.");
  if (auto setup = recording_setup_message(app)) {
    // The event carries whether permissions are the cause, which the returned error text alone
    // does not.
    app.emit_best_effort("recording-setup-needed",
                         json{{"message", setup->message}, {"permissions", setup->needs_permissions}});
    return fail("{}", setup->message);
  }
  if (auto r = settings::edit_settings(app,
                                       [](settings::AppSettings& s) {
                                         s.overlay_visibility = settings::OverlayVisibility::Always;
                                         // snapshot() hides the pill for the None position
                                         // whatever the visibility says, so Always alone would not
                                         // bring it up.
                                         if (s.overlay_position == settings::OverlayPosition::None)
                                           s.overlay_position = settings::OverlayPosition::Bottom;
                                       });
      !r)
    return r;
  // Brings up the pill before the main window is hidden, so the user is not left without either. A
  // failed settings edit has returned by now with the main window untouched.
  refresh(app);
  if (auto main = app.window("main"))
    if (auto r = main->hide(); !r) return r;
  // Reached only once the main window is hidden or absent; if hiding fails, the activation policy
  // stays as it was.
  return app.set_activation_policy(host::ActivationPolicy::Accessory);
}

Result<> set_recording_mode(host::App& app, bool ai_scribe) {
  if (auto r = ensure_idle(app); !r) return r;
  if (auto r = settings::edit_settings(app, [&](settings::AppSettings& s) { s.ai_scribe_enabled = ai_scribe; }); !r)
    return r;
  // The setup check depends on the mode, so readiness can change here: a signed-in user with
  // privacy mode off needs a local model for scribe mode but not for dictation.
  refresh(app);
  return {};
}

void open_companion_home(host::App& app, const std::optional<std::string>& section) {
  (void)overlay_geometry::change_layout(app, false, std::nullopt);  // the main window is shown either way
  app_lifecycle::show_main_window(app);
  app.emit_best_effort("navigate-to-section", json(section.value_or("home")));
}

void set_companion_ready(host::App& app, bool ready, std::optional<bool> rehearsing) {
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  {
    auto l = companion->lock();
    companion->ui.ready = ready;
    // Outside a rehearsal the microphone level preview must not keep running; a missing value
    // counts as no rehearsal. Stopping it and changing the flag under one lock keeps a
    // level-preview command, which takes the same mutex, from slipping in between.
    if (!rehearsing.value_or(false))
      if (auto audio = app.try_state<AudioRecordingManager>()) audio->stop_level_preview();
    companion->ui.rehearsing = rehearsing.value_or(false);
  }
  refresh(app);
}

Result<> set_overlay_visibility(host::App& app, std::string_view visibility) {
  auto parsed = settings::parse_overlay_visibility(visibility);
  if (!parsed) return fail("Unknown overlay visibility {}", visibility);
  if (auto r = settings::edit_settings(
          app, [&](settings::AppSettings& s) { settings::apply_overlay_visibility(s, *parsed); });
      !r)
    return r;
  refresh(app);
  return {};
}

// Changes only the flag and sends no event; pause_visit(), for one, refreshes right afterwards. An
// operation other than the tracked one is ignored, so a late call cannot mark a new visit as
// paused for the backlog.
void set_transcription_backlog(host::App& app, const OperationContext& context, bool paused) {
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  auto l = companion->lock();
  if (!tracks(companion->ui, context)) return;
  // A new pause for the backlog is a new notice, whatever the user dismissed before.
  if (paused && !companion->ui.backlog_paused) companion->ui.backlog_notice_dismissed = false;
  companion->ui.backlog_paused = paused;
}

void dismiss_companion_message(host::App& app) {
  auto companion = app.try_state<CompanionState>();
  if (!companion) return;
  std::optional<std::string> capture_error;
  // Read before the companion mutex is taken, and only while recording, since snapshot() shows
  // capture errors only then.
  if (auto audio = app.try_state<AudioRecordingManager>(); audio && audio->is_recording())
    capture_error = audio->capture_error();
  {
    auto l = companion->lock();
    auto& ui = companion->ui;
    ui.last_error.reset();
    // Without a current capture error the text dismissed earlier is kept, so a second dismissal
    // does not bring the first error back.
    if (capture_error) ui.dismissed_capture_error = std::move(capture_error);
    // Marks the notice as dismissed only if the backlog pause is on now; otherwise a later notice
    // would be hidden before anyone saw it.
    ui.backlog_notice_dismissed = ui.backlog_paused;
  }
  refresh(app);
}

Result<> companion_menu(host::App& app) {
  std::vector<host::MenuItem> items{
      host::MenuItem::item("companion.home", "Open Corvale"),
      host::MenuItem::item("companion.settings", "Settings"),
      host::MenuItem::item("companion.help", "Help & walkthrough"),
      host::MenuItem::make_separator(),
      host::MenuItem::item("companion.hide", "Hide Overlay"),
  };
  // The discard entry appears only when a visit exists to be discarded. The ids of these items are
  // the ones menu_action() handles.
  if (snapshot(app).operationId) {
    items.push_back(host::MenuItem::make_separator());
    items.push_back(host::MenuItem::item("companion.cancel", "Discard current recording"));
  }
  auto panel = app.window(overlay::kControlsWindow);
  if (!panel) return fail("Overlay unavailable");
  return app.windows().popup_menu(*panel, std::move(items));
}

// Failures are logged or ignored here because a menu choice has no caller to answer to. An id that
// matches none of the branches does nothing.
void menu_action(host::App& app, const std::string& id) {
  if (id == "companion.home") {
    open_companion_home(app, "home");
  } else if (id == "companion.help") {
    open_companion_home(app, "help");
  } else if (id == "companion.settings") {
    open_companion_home(app, "general");
  } else if (id == "companion.hide") {
    if (auto r = settings::edit_settings(
            app, [](settings::AppSettings& s) { s.overlay_visibility = settings::OverlayVisibility::Hidden; });
        !r)
      logger()->warn("Could not hide the overlay: {}", r.error().message);
    refresh(app);
  } else if (id == "companion.show") {
    if (auto r = set_overlay_visibility(app, "always"); !r)
      logger()->warn("Could not show the overlay: {}", r.error().message);
    // Until the companion is ready the pill stays hidden even with Always, so the main window is
    // opened to give the choice a visible effect.
    if (!snapshot(app).ready) app_lifecycle::show_main_window(app);
  } else if (id == "companion.pause") {
    // One entry serves as a toggle: a paused recorder is resumed, a running one paused. Without a
    // recording manager it asks for a pause, which pause_visit() refuses.
    auto audio = app.try_state<AudioRecordingManager>();
    (void)pause_visit(app, !(audio && audio->is_paused()), std::nullopt);  // the tray and overlay show the outcome
  } else if (id == "companion.cancel") {
    operation_controls::cancel_current_operation(app);
  }
}

}  // namespace corvale::companion
