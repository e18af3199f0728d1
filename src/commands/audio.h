#pragma once
// The audio commands: device lists and selections, the microphone mode, the system-audio setting,
// the walkthrough's level preview and the system audio-capture settings pane.
//
// Two parts they use are reached as managed state: companion::CompanionAccess (overlay/companion.h,
// managed by startup) and native::MicrophonePermission (native/permissions.h, managed by the Linux
// desktop); each header says how the commands behave without it.
//
// Lock order: the companion mutex (preview commands only, held across the call into the
// recording manager), then the user session's lock, then the recording manager's locks.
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

struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
};
void to_json(nlohmann::json& j, const AudioDevice& d);

// Shared with the other recording-settings commands.
void refresh_companion(host::App& app);

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::audio

namespace corvale::commands::audio {

enum class SettingsPane { AudioCapture, Microphone };

// Opens the platform's privacy pane through the launcher, without waiting for it. On the simulated
// platform the launcher records the macOS form (`open` with the pane's address, then `open -a
// "System Settings"`); on Linux the sound settings of the desktop that XDG_CURRENT_DESKTOP names
// (GNOME's "gnome-control-center sound", KDE's "systemsettings kcm_pulseaudio"), never `open`.
// Only a failure to start the program is an error; its text is the launcher's. Another desktop
// fails with "no settings tool is known for this desktop" (the call-audio pane) or "Failed to open
// System Settings: no settings tool is known for this desktop" (the microphone pane).
Result<> open_settings_pane(host::App& app, SettingsPane pane);

}  // namespace corvale::commands::audio
