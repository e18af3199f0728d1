/*
 * Tells the pages whether a recording is running, starts one, and opens the microphone settings.
 * Status and start both look up the recording manager and the user session in the app's managed
 * state on each call and cope with either being absent.
 */
#include "commands/workspace.h"

#include <nlohmann/json.hpp>

#include "commands/audio.h"
#include "host/app.h"
#include "audio/audio.h"
#include "identity/user_session.h"
#include "settings/shortcut.h"

namespace corvale::commands::workspace {
using host::ipc::AppRef;
using corvale::audio::AudioRecordingManager;
using corvale::user_session::UserSession;
using json = nlohmann::json;

namespace {

// A missing manager gives three false flags and a missing session a null context, so the reply has
// the same four keys either way.
json recording_status(host::App& app) {
  auto manager = app.try_state<AudioRecordingManager>();
  auto session = app.try_state<UserSession>();
  std::optional<corvale::user_session::OperationContext> context;
  if (session) context = session->recording_context();
  return json{{"context", context ? json(context->to_json()) : json(nullptr)},
              {"paused", manager && manager->is_paused()},
              {"recording", manager && manager->is_recording()},
              {"systemAudio", manager && manager->is_capturing_system_audio()}};
}

Result<> start_workspace_recording(host::App& app) {
  auto manager = app.try_state<AudioRecordingManager>();
  auto session = app.try_state<UserSession>();
  // Either sign blocks a start: a session that still holds a recording context counts as busy even
  // when the manager is not recording.
  if ((manager && manager->is_recording()) || (session && session->recording_context()))
    return fail("Finish the current recording before starting another.");
  auto action = shortcut::find_action(app, shortcut::kTranscribeBindingId);
  if (!action) return fail("Recording unavailable");
  if (action->start(app, "workspace", "workspace")) return {};
  return fail(
      "Couldn't start recording. Check that a microphone is connected and a transcription model is ready, then try again.");
}

}  // namespace

void register_commands(host::CommandTable& t) {
  t.direct(
      "open_microphone_settings",
      [](host::App& app) -> Result<> { return audio::open_settings_pane(app, audio::SettingsPane::Microphone); },
      AppRef{});
  t.direct(
      "get_recording_status", [](host::App& app) -> Result<json> { return recording_status(app); }, AppRef{});
  t.direct("start_workspace_recording", start_workspace_recording, AppRef{});
}

}  // namespace corvale::commands::workspace
