#pragma once
// The setup step: runs once on the main thread when the event loop starts. It prepares the Dock
// and tray presence, removes an old launch-at-login registration once, cleans temporary files,
// shows or hides the main window, builds every long-lived manager and registers it, and loads
// the settings. When it returns every command and handler can reach the managers by type.
#include <functional>
#include <string_view>
#include <vector>

#include "host/app.h"
#include "engines/transcription.h"
#include "util/result.h"

namespace corvale::setup {

// Managed before set-up, it replaces the set-up's speech-engine loaders (an empty member keeps the
// built-in one): how a benchmark runs the whole application on an engine that answers at once.
struct EngineLoaderOverrides {
  transcription::EngineLoader whisper;
  transcription::EngineLoader parakeet;
};

// One long-lived manager. The table lists them in the order of registration; `build_rank` is
// the order of construction (1 first). Nothing is registered before everything is built.
struct ManagerEntry {
  std::string_view name;
  int build_rank = 0;
  // Builds the object into `built`, where the objects of lower rank already are.
  std::function<Result<>(host::App&, host::StateRegistry& built)> build;
  // Moves the built object into the app's managed state.
  std::function<void(host::App&, host::StateRegistry& built)> register_state;
};

const std::vector<ManagerEntry>& manager_table();

Result<> setup_application(host::App& app);

// The one-time removal of the launch-at-login registration; failures are logged and leave the
// marker unset, so the next start tries again.
void cleanup_autostart(host::App& app);

// At exit, before the task pool drains: the on-device AI children (the Uzu server, the LLM
// sidecar) are ended and reaped, so a request waiting on one of them returns and none outlives us.
void end_children(host::App& app);

// The seams through which the lower shelves call up: the dictation binding's view of the
// recording (shortcut::TranscribeControls), the shortcuts' action table (the dictation's
// action_map, which the companion's start and finish use too) and the operation controls of the
// tray and the companion (cancel, finish, Copy Last Scribe). Part of the set-up step;
// applications built without it (tests) call it themselves.
void install_seams(host::App& app);

// The application's Exit, after the run-event handler: the chunked transcription work stops
// (shutting-down flag, session cancelled, inference worker down, in that order), a browser
// sign-in that waits for the browser is cancelled, then end_children.
void end_work(host::App& app);

}  // namespace corvale::setup
