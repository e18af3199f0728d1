#pragma once
// The user's global shortcuts, their commands and the toggle state of each binding.
//
// Every stored binding's `current_binding` is registered with the host's global-shortcut
// registry; the registrations live only there. Each registration carries a handler bound to its
// binding id, which turns presses and releases into the binding's action (the installed action
// table, filled by setup from the dictation's action_map). Every
// settings change here goes through settings::update_settings, so no change is lost to another
// writer.
//
// Owner: the registry (host::GlobalShortcuts) holds every registration and its handler, and the
// global-shortcut plugin unregisters them all at exit. ShortcutToggleStates, InstalledActions and
// TranscribeControls are managed state registered at start-up and set-up.
//
// Threads: the main thread. The set-up step registers the stored bindings there, the binding
// commands are direct commands, and the registry delivers presses and releases there (the desktop
// backend and the simulated `shortcut` verb alike). A handler runs its action's start or stop, or
// the TranscribeControls, synchronously: the main thread waits for them. Only the toggle states
// are reached from other threads: the cancel routine clears them on its caller's thread.
//
// Locks: change_binding holds the settings lock across unregistering and registering, so the
// registry's lock and the desktop's grab are taken inside it. A handler runs under no lock and
// reads the settings without the settings lock. The toggle lock is a leaf and is never held across
// an action. reset_binding, suspend_binding and resume_binding read the stored binding without
// the settings lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/global_shortcut.h"
#include "settings/settings.h"
#include "util/result.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host

namespace corvale::shortcut {

inline constexpr std::string_view kTranscribeBindingId = "transcribe";

// What a binding does. The dictation implements it (dictation/actions.h, where the actions are
// known as actions::ShortcutAction); setup installs its action_map here, so that this shelf and
// the companion reach the actions without knowing the dictation.
class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  // True only when the action really started (for dictation: a recording is running).
  virtual bool start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
  virtual void stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
};

using ActionMap = std::map<std::string, std::shared_ptr<ShortcutAction>, std::less<>>;

// The actions of the bindings, registered as managed state by setup. Without it no binding has
// an action (a press is logged and dropped).
struct InstalledActions {
  ActionMap actions;
};

// The installed action of a binding id; null when there is none.
std::shared_ptr<ShortcutAction> find_action(host::App& app, std::string_view id);

// Per binding id, whether its toggle is active: registered empty at start-up, filled by the
// shortcut handler, cleared by the cancel routine. Lock `mu` for every access.
struct ShortcutToggleStates {
  std::mutex mu;
  std::unordered_map<std::string, bool> active;
};

inline constexpr size_t kMaxShortcutLength = 64;
inline constexpr size_t kMaxShortcutModifiers = 4;

// Fails with "Shortcut is too long (at most 64 characters)" beyond that length, with "Shortcut
// must contain at least one non-modifier key" when every "+"-separated token (trimmed,
// lower-cased) is a modifier word, and with "Shortcut has too many modifiers (at most 4)" beyond
// four modifier tokens. Key names are the parser's to check.
Result<> validate_shortcut_string(std::string_view text);

// Registers the binding's current_binding with a handler bound to its id; the error is the text
// the settings view shows.
Result<> register_binding(host::App& app, const settings::ShortcutBinding& binding);
Result<> unregister_binding(host::App& app, const settings::ShortcutBinding& binding);

// The answer of change_binding and reset_binding.
struct BindingResponse {
  bool success = false;
  std::optional<settings::ShortcutBinding> binding;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;  // {"success", "binding", "error"} in this order
};

// A failure (the command's error) only when the new text fails validation.
Result<BindingResponse> change_binding(host::App& app, std::string_view id, const std::string& binding);
// change_binding to the stored default; when that fails the previous combination is registered
// again, so the user keeps a working shortcut.
Result<BindingResponse> reset_binding(host::App& app, std::string_view id);
// Unknown ids succeed without doing anything; neither writes the settings.
Result<> suspend_binding(host::App& app, std::string_view id);
Result<> resume_binding(host::App& app, std::string_view id);

// Registers every stored binding; one that fails is logged and the others still register.
void register_stored_bindings(host::App& app);

// Whether each stored binding's combination is registered now, and why not when its last
// registration failed (the desktop's refusal, the parser's or the validation's message; none
// while the settings view has it suspended). What `get_shortcut_status` answers and the event
// "shortcut-status" carries to every window after each registration change, one object per
// stored binding: {"id", "binding", "registered", "reason"}.
struct BindingStatus {
  std::string id;
  std::string binding;
  bool registered = false;
  std::optional<std::string> reason;
};
std::vector<BindingStatus> binding_status(host::App& app);
nlohmann::json binding_status_json(const std::vector<BindingStatus>& status);

// The set-up step's settings work: loads and repairs the stored record, then registers every
// binding of it. Fails only when the settings store cannot be opened.
Result<settings::AppSettings> init_shortcuts(host::App& app);

// ---------------------------------------------------------------- press and release

struct HandlerContext {
  std::string binding_id;
  host::Shortcut registered;
};

// The handler of every registration.
void handle_shortcut_event(host::App& app, const HandlerContext& context, const host::Shortcut& fired,
                           host::ShortcutState state);

// The same, with the action table given (tests use their own actions).
using ActionLookup = std::function<std::shared_ptr<ShortcutAction>(std::string_view id)>;
void handle_shortcut_event_with(host::App& app, const HandlerContext& context, const host::Shortcut& fired,
                                host::ShortcutState state, const ActionLookup& lookup);

// What a press or release of the dictation binding does, from the recording state and the mode.
enum class RecordingState { Idle, Recording, Paused };
enum class TranscribeEffect { Nothing, Start, Finish, Resume };
TranscribeEffect transcribe_effect(RecordingState recording, host::ShortcutState state, bool push_to_talk);

// What the dictation binding needs of the recording in progress. The recording manager and the
// finish and resume routines provide it as managed state; without it an event of that binding
// is logged and dropped, since starting blind could start a second recording.
struct TranscribeControls {
  std::function<RecordingState(host::App&)> recording_state;
  std::function<void(host::App&)> finish_recording;
  std::function<void(host::App&)> resume_visit;
};

// ---------------------------------------------------------------- commands

// The binding commands (the settings commands are in commands/settings.h).
void register_commands(host::CommandTable& table);

}  // namespace corvale::shortcut
