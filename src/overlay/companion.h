#pragma once
// The recording companion: the overlay's state machine and the guards that keep settings from
// changing under a running visit.
//
// Seam: CompanionAccess is what the rest of the program needs of the companion; the state machine
// itself is not built yet. Its owner registers it as managed state once it exists; until then
// callers find none and skip the call: the companion counts as never rehearsing (the microphone
// level preview is refused with "Microphone preview is only available in the walkthrough.",
// stopping a preview takes no companion lock), nothing is shown or refreshed, report() does
// nothing, the live transcript is neither begun nor finalised, and report_recording_error()
// answers "The companion is not available".
//
// The setup check and the visit resume below need no companion state and work without it.
//
// Lock order: the companion mutex comes before the user session's lock and the recording
// manager's locks (the preview commands hold it across their call into the recording manager).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "managers/user_session.h"
#include "util/result.h"

namespace corvale::host {
class App;
}
namespace corvale::managers::user_session {
struct OperationContext;
}

namespace corvale::companion {

using managers::user_session::OperationContext;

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
  // The live transcript of a new recording (segments cleared), then "companion-transcript".
  virtual void begin_transcript(host::App& app, const OperationContext& context) = 0;
  // Marks that operation's live transcript final with this text, then "companion-transcript".
  virtual void finalize_transcript(host::App& app, const OperationContext& context, const std::string& text) = 0;
};

// Fails with "Finish the active visit before changing recording settings." while the user
// session holds a recording context; succeeds otherwise, also when no session is registered.
Result<> ensure_idle(host::App& app);

void report(host::App& app, std::string_view state);
void refresh(host::App& app);
// The rehearsing flag, read under the companion mutex (released at once); false without one.
bool rehearsing(host::App& app);
void begin_transcript(host::App& app, const OperationContext& context);
void finalize_transcript(host::App& app, const OperationContext& context, const std::string& text);

// Why a recording cannot start yet, first rule that applies: the microphone is not granted
// ("Microphone access is needed. Open Corvale to finish setup.", permissions); cloud dictation is
// possible (AI Scribe and privacy mode off, a token held): none; the selected model is downloaded
// and transcribes: "Call audio needs access. Open Corvale to finish setup." (permissions) when a
// visit would capture system audio without access, else none; otherwise "Preparing recording.
// Open Corvale to check progress." (no permissions).
struct SetupMessage {
  std::string message;
  bool permissions = false;
  bool operator==(const SetupMessage&) const = default;
};
std::optional<SetupMessage> recording_setup_message(host::App& app);

// Pauses or resumes the active visit (an operation id, hyphenated lower case, names the visit the
// caller means). Errors: "This visit is no longer recording." (no visit, signed out, finishing),
// "This visit has changed. Use the current recording controls." (another visit); otherwise the
// recording manager's answer. The tray always ends in the real state.
Result<> pause_visit(host::App& app, bool paused, const std::optional<std::string>& operation_id);
Result<> report_recording_error(host::App& app, const managers::user_session::OperationContext& context,
                                std::string_view message);

}  // namespace corvale::companion
