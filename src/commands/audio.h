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
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::commands::audio {

// What these commands need of the overlay companion, registered as managed state by its owner.
// Without it the companion counts as never rehearsing and nothing is refreshed.
class CompanionAccess {
 public:
  virtual ~CompanionAccess() = default;
  // The companion mutex.
  virtual std::unique_lock<std::mutex> lock() = 0;
  // Read with the mutex held.
  virtual bool rehearsing() const = 0;
  // Rebuilds and emits the companion snapshot.
  virtual void refresh(host::App& app) = 0;
};

// The microphone authorisation of the platform, registered as managed state by its owner:
// 0 not determined, 1 restricted, 2 denied, 3 granted. Without it the status is unknown.
class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual int status() const = 0;
};

// "not_determined", "restricted", "denied", "granted"; "unknown" for anything else.
std::string microphone_status_text(int status);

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
// "System Settings"`); on Linux the desktop's sound settings are started instead, never `open`.
// Only a failure to start the program is an error; its text is the launcher's.
Result<> open_settings_pane(host::App& app, SettingsPane pane);

}  // namespace corvale::commands::audio
