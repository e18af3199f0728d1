#pragma once
// What a global shortcut does: one shared action object per binding id, in action_map, which setup
// installs as the shortcuts' action table (shortcut::InstalledActions); the shortcut handler looks
// the binding up there at every press and release. "transcribe" is the dictation itself: start() prepares one road
// for the recording's audio and starts the microphone; stop() claims the stop and hands the rest
// to a stop task on the runtime's task pool, which finishes the road and delivers the text.
//
//   action_map().at("transcribe")->start(app, "transcribe", shortcut);   // first press
//   action_map().at("transcribe")->stop(app, "transcribe", shortcut);    // second press / release
//
// A recording:  idle -> recording [start] -> stop claimed (tray Transcribing, overlay
// "transcribing") [stop] -> stop task -> idle [the task's exits, the insertion job on the main
// thread, the 30 s streaming fallback], or handed over with its context still current (workspace
// transcript, pushed transcript: the main window completes the operation).
// Invariants: (1) one recording context at a time (an exclusive begin). (2) one stop task per
// recording (UserSession::claim_recording_stop). (3) every step of the stop task re-checks that
// its context is current; a stale task ends silently, the party that made it stale cleans up.
//
// Threads: start and stop run on the caller's thread (the shortcut handler, a command); start
// blocks for the microphone. The stop task runs on the task pool and blocks there for the chunked
// finalisation; insertions are posted to the main thread and not awaited. No lock is held here.
//
// Texts: "Could not prepare local speech recognition. Check the installed speech model and try
// again." (a session that did not start), "No audio was captured. Check microphone access and your
// selected microphone.", "Couldn’t transcribe this recording. Check your recording model and
// microphone in Settings.", "No speech was detected. Check your microphone and try again.",
// "Transcription failed. Please check your model and try again." (workspace), and the two
// recovery-note messages below; each reported for the recording through the companion.
//
// The cloud roads run through CloudDictationManager: the paste road's start opens its paste
// session, and the stop task hands a paste buffer with a token to run_cloud_paste_road
// (dictation/cloud_paste_road.h); the live road's start opens the live session, and the stop task
// drains it and hands the result to finish_cloud_live_road (dictation/cloud_live_road.h).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/chunked_transcription.h"
#include "identity/user_session.h"
#include "settings/shortcut.h"

namespace corvale::host {
class App;
}

namespace corvale::actions {

using user_session::OperationContext;
using user_session::UserSession;

// The interface lives with the shortcuts, which dispatch to it (settings/shortcut.h).
using shortcut::ShortcutAction;

// Logs its start and stop; it exists so that a binding can be tried without recording anything.
class TestAction final : public ShortcutAction {
 public:
  bool start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
};

// The dictation. A stop whose shortcut text is "operation:" and more stops only the recording with
// exactly that operation id (the companion's finish); other texts are not examined.
class TranscribeAction final : public ShortcutAction {
 public:
  bool start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
};

using shortcut::ActionMap;

// Built on first use: exactly "transcribe" and "test"; an id without an action is simply absent.
// Setup installs it as the shortcuts' action table (shortcut::InstalledActions).
const ActionMap& action_map();

// ---------------------------------------------------------------- the road of a recording

enum class Road { CloudLive, CloudPaste, LocalMixed, LocalChunkedWithStreaming, LocalChunkedAlone };
std::string_view to_string(Road road);

struct RoadInputs {
  bool ai_scribe = false;
  bool privacy_mode = false;
  bool has_token = false;
  bool streaming_mode = false;
  bool workspace = false;  // the binding id is "workspace"
  bool mixed = false;      // system audio can and may be captured with the microphone
};
Road choose_road(const RoadInputs& in);

// "Incomplete transcript — %Y-%m-%d %H:%M" in local time.
std::string recovery_note_title(std::chrono::system_clock::time_point when);

inline constexpr std::string_view kRecoverySaved =
    "Some audio could not be transcribed. An incomplete transcript is saved in My notes on this device. Review its "
    "marked gaps before using it.";
inline constexpr std::string_view kRecoveryNotSaved =
    "Some audio could not be transcribed, and the recovery note could not be saved. Copy the transcript from Home "
    "before starting another recording.";

// The exit's step for a recording that no stop finished: its transcript so far (with the gaps
// marked) becomes a recovery note under the recording's authorisation, and the recording ends.
// Logged, not reported: no window is left to show a message. Answers the note's id.
Result<int64_t> keep_recording_at_exit(host::App& app,
                                       const chunked_transcription::UnfinishedTranscript& unfinished);

// Returns a real-time streaming recording to idle after `delay` (30 s), only if its context is
// still current then; a completed or replaced recording makes it do nothing.
void schedule_streaming_cleanup_fallback(host::App& app, std::shared_ptr<UserSession> session, OperationContext context,
                                         std::chrono::steady_clock::duration delay = std::chrono::seconds(30));

// Tests only: called with a step's name just before the stop task checks that its context is
// still current ("task", "stopped", "road", "recovery", "recovery-saved", "workspace", "no-audio",
// "result", "push", "insert"), so a test can make it stale right there. Empty: none.
void set_stop_checkpoint_observer(std::function<void(std::string_view step)> observer);

}  // namespace corvale::actions
