#pragma once
// The audio commands: device lists and selections, the microphone mode, the system-audio setting,
// the walkthrough's level preview and the system audio-capture settings pane.
//
// Lock order: the companion mutex (preview commands only, held across the call into the
// recording manager), then the user session's lock, then the recording manager's locks.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "host/ipc.h"
#include "native/permissions.h"
#include "overlay/companion.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::commands::audio {

// What these commands need of the overlay companion (overlay/companion.h).
using companion::CompanionAccess;

// The microphone authorisation of the platform (0 to 3); its owner is the permission layer.
using native::MicrophonePermission;

// "not_determined", "restricted", "denied", "granted"; "unknown" for anything else.
std::string microphone_status_text(int status);

struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
};
void to_json(nlohmann::json& j, const AudioDevice& d);

// The guards shared with the other recording-settings commands (the idle guard is the companion's).
Result<> ensure_signed_in(host::App& app);
void refresh_companion(host::App& app);

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::audio

namespace corvale::commands::audio {

enum class SettingsPane { AudioCapture, Microphone };

// Opens the platform's privacy pane through the launcher, without waiting for it. On the simulated
// platform the launcher records the macOS form (`open` with the pane's address, then `open -a
// "System Settings"`); on Linux the desktop's sound settings are started instead, never `open`.
// Only a failure to start the program is an error; its text is the launcher's.
Result<> open_settings_pane(host::App& app, SettingsPane pane);

}  // namespace corvale::commands::audio
