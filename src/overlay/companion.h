#pragma once
// The recording companion: the state machine behind the floating pill and its controls panel,
// the one snapshot the overlay page and the main window render from ("companion-changed",
// get_companion_snapshot), the live transcript of the current operation ("companion-transcript"),
// the visit controls (pause, finish, start from the overlay), recording errors shown where the
// clinician looks, the setup check, and the companion menu.
//
// Owner: CompanionState is managed state registered on the builder before GeometryState, under
// its own type and as CompanionAccess (one object). Without it (some tests) report() does nothing
// and report_recording_error() answers "The companion is not available".
//
// Threads: every function may be called from any thread (commands, the stop task, the inference
// worker, the capture threads); window calls are handed to the main thread by the window layer
// and overlay_geometry.
// Locks: one mutex over CompanionUi. The user session and the recording manager are queried
// before it is taken; the cloud dictation manager while it is held; set_companion_ready and the
// level-preview commands call the recording manager while holding it. refresh() and the
// transcript events run after it is released; never call refresh() or report() under it.
//
// Phase (recomputed by every snapshot, never stored): with a recording context and a claimed
// stop: "generating" or "transcribing"; recording: "paused" or "recording"; without a context:
// the outcome state ("sent", "copied", "inserted", "finished", "unavailable") or "idle";
// otherwise "starting". overlay_state moves only through report(), report_recording_error()
// ("unavailable"), begin_transcript() ("starting") and clear_transcript() (empty); "idle" keeps an
// outcome state while a transcript is tracked, and turns anything else into "finished".
// Transcript: none -> begin -> updates -> finalize (no more updates) -> begin or clear.
//
// Errors (exact texts): "Finish the active visit before changing recording settings.", "This
// visit is no longer recording.", "This visit has changed. Use the current recording controls.",
// "This visit is already finishing.", "Recording is no longer current", "Open Corvale to sign in
// and finish setup.", "Couldn’t start. Open Corvale to check your microphone and recording
// setup.", "Finish sign-in and the walkthrough first.", "Overlay unavailable"; setup messages
// "Microphone access is needed. Open Corvale to finish setup.", "Call audio needs access. Open
// Corvale to finish setup.", "Preparing recording. Open Corvale to check progress.", and the two
// kModelDownloadFailed texts once the model's last download failed (nothing is preparing then).
//
// dictationCommandMode and canUseRaw come from the cloud dictation manager (false without it).
// Starting and finishing go through the "transcribe" action that setup installs for the shortcuts
// (shortcut::find_action); without it start_companion_recording answers the "Couldn’t start"
// text and finish_visit only refreshes. The menu's cancel goes through the operation controls
// (shell/operation_controls.h), which setup installs too.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "identity/user_session.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::companion {

using user_session::OperationContext;

class CompanionAccess {
 public:
  virtual ~CompanionAccess() = default;
  // The companion mutex; taken before the user session's lock and the recording manager's locks.
  virtual std::unique_lock<std::mutex> lock() = 0;
  // Read with the mutex held.
  virtual bool rehearsing() const = 0;
  // Rebuilds and emits the companion snapshot. Takes the mutex itself.
  virtual void refresh(host::App& app) = 0;
  // Records a new overlay state ("inserted", "sent", "copied", "idle", ...), then refreshes.
  virtual void report(host::App& app, std::string_view state) = 0;

  // The live transcript of the companion's current operation: the segment of a sequence,
  // provisional until finalized. Other operations' segments are ignored.
  virtual void update_transcript(host::App& app, const OperationContext& context, uint32_t sequence,
                                 const std::string& text, bool finalized) = 0;
  // The preview of the open window failed (a flag the live transcript shows).
  virtual void preview_failed(host::App& app, const OperationContext& context) = 0;
  // Shows a recording or output error for that operation (its first 240 characters, state
  // "unavailable"); fails with "Recording is no longer current" for a stale context.
  virtual Result<> report_recording_error(host::App& app, const OperationContext& context,
                                          std::string_view message) = 0;
  // The catching-up state of a visit paused for the transcription backlog.
  virtual void set_transcription_backlog(host::App& app, const OperationContext& context, bool on) = 0;
};

struct SegmentEntry {
  bool finalized = false;
  std::string text;
  bool operator==(const SegmentEntry&) const = default;
};

struct LastError {
  std::string user_id;
  std::string message;
};

// The companion's own memory; guarded by CompanionState's mutex.
struct CompanionUi {
  std::string overlay_state;
  std::optional<LastError> last_error;
  std::optional<OperationContext> transcript_context;
  std::map<uint32_t, SegmentEntry> segments;
  uint64_t transcript_revision = 0;
  bool ready = false;
  bool rehearsing = false;
  bool preview_error = false;
  bool transcript_finalized = false;
  bool backlog_paused = false;
  // What the user dismissed ("Dismiss message"): the capture error of this text and the backlog
  // notice stay out of the snapshots until the next recording begins.
  std::optional<std::string> dismissed_capture_error;
  bool backlog_notice_dismissed = false;
};

class CompanionState final : public CompanionAccess {
 public:
  std::unique_lock<std::mutex> lock() override { return std::unique_lock(mu); }
  bool rehearsing() const override { return ui.rehearsing; }
  void refresh(host::App& app) override;
  void report(host::App& app, std::string_view state) override;
  void update_transcript(host::App& app, const OperationContext& context, uint32_t sequence, const std::string& text,
                         bool finalized) override;
  void preview_failed(host::App& app, const OperationContext& context) override;
  Result<> report_recording_error(host::App& app, const OperationContext& context, std::string_view message) override;
  void set_transcription_backlog(host::App& app, const OperationContext& context, bool on) override;

  std::mutex mu;
  CompanionUi ui;                              // guarded by mu
  std::atomic<uint64_t> snapshot_revision{0};  // source of every snapshot's revision
};

struct TranscriptSegment {
  uint32_t sequence = 0;
  std::string text;
  bool finalized = false;
  bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptView {
  std::optional<std::string> operationId;
  uint64_t revision = 0;
  std::vector<TranscriptSegment> segments;
  bool finalized = false;
  bool operator==(const TranscriptView&) const = default;
  nlohmann::ordered_json to_json() const;  // {"operationId", "revision", "segments", "finalized"}
};

// The setup messages after a failed model download, with and without the cloud to offer.
inline constexpr std::string_view kModelDownloadFailed =
    "The speech model couldn’t be downloaded. Open Corvale to retry.";
inline constexpr std::string_view kModelDownloadFailedCloud =
    "The speech model couldn’t be downloaded. Retry in Corvale, or switch to Dictation to use the cloud.";

struct SetupMessage {
  std::string message;
  bool needs_permissions = false;
  bool operator==(const SetupMessage&) const = default;
};

// The twenty keys, in this order, in to_json.
struct CompanionSnapshot {
  uint64_t revision = 0;
  std::string phase;
  uint64_t elapsed = 0;
  std::optional<std::string> operationId;
  bool ready = false;
  bool recordingReady = false;
  std::optional<std::string> setupMessage;
  bool needsPermissions = false;
  bool visible = false;
  bool systemAudio = false;
  std::optional<std::string> captureError;
  std::optional<std::string> outputError;
  bool clipboardReady = false;
  std::string transcript;
  TranscriptView transcriptView;
  bool previewError = false;
  std::optional<std::string> activeMicrophone;
  bool dictationCommandMode = false;
  bool canUseRaw = false;
  std::shared_ptr<const nlohmann::ordered_json> settings;  // the AppSettings record in its reply form
  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kBacklogMessage =
    "Paused to let transcription catch up. Your captured audio is retained. Resume when processing finishes.";

// ---- state and snapshot
CompanionSnapshot snapshot(host::App& app);
void refresh(host::App& app);
void report(host::App& app, std::string_view state);
CompanionSnapshot get_companion_snapshot(host::App& app);

// ---- live transcript
TranscriptView transcript_view(const CompanionUi& ui);  // with the mutex held
// The rehearsing flag, read under the companion mutex (released at once); false without one.
bool rehearsing(host::App& app);
void begin_transcript(host::App& app, const OperationContext& context);
void update_transcript(host::App& app, const OperationContext& context, uint32_t sequence, const std::string& text,
                       bool finalized);
void finalize_transcript(host::App& app, const OperationContext& context, const std::string& final_text);
void clear_transcript(host::App& app);
void preview_failed(host::App& app, const OperationContext& context);

// ---- visit controls and menu
// Fails with "Finish the active visit before changing recording settings." while the user
// session holds a recording context; succeeds otherwise, also when no session is registered.
Result<> ensure_idle(host::App& app);
Result<> pause_visit(host::App& app, bool paused, const std::optional<std::string>& operation_id);
Result<> finish_visit(host::App& app, const std::optional<std::string>& operation_id);
Result<> start_companion_recording(host::App& app);
Result<> report_recording_error(host::App& app, const OperationContext& context, std::string_view message);
std::optional<SetupMessage> recording_setup_message(host::App& app);
Result<> use_floating_bar(host::App& app);
Result<> set_recording_mode(host::App& app, bool ai_scribe);
void open_companion_home(host::App& app, const std::optional<std::string>& section);
// The main window's "Dismiss message": the snapshots stop carrying the current capture and output
// errors (a later, different failure shows again; the next recording starts clean).
void dismiss_companion_message(host::App& app);
void set_companion_ready(host::App& app, bool ready, std::optional<bool> rehearsing);
// "always", "recording_only" or "hidden"; a visible overlay cannot keep the "none" position.
Result<> set_overlay_visibility(host::App& app, std::string_view visibility);
void set_transcription_backlog(host::App& app, const OperationContext& context, bool paused);
Result<> companion_menu(host::App& app);
void menu_action(host::App& app, const std::string& id);

}  // namespace corvale::companion
