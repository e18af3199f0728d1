/*
 * Answers the audio commands by joining the settings store, which keeps the chosen devices, with
 * the recording manager, which opens them, and the companion overlay. A command that changes
 * settings checks its guards first, then edits the store, and only then tells the manager or the
 * companion where that is needed, so a refused command changes nothing. A missing manager is no
 * error for a settings change, but starting the level preview needs one. The default device is
 * stored as an empty optional and turned back into the word "default" when read.
 */
#include "commands/audio.h"

#include <nlohmann/json.hpp>

#include "audio_toolkit/audio/device.h"
#include "commands/guards.h"
#include "commands/permissions.h"
#include "host/app.h"
#include "audio/audio.h"
#include "identity/user_session.h"
#include "native/launcher.h"
#include "native/permissions.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"

namespace corvale::commands::audio {
using companion::CompanionAccess;
using host::ipc::AppRef;
using host::ipc::Arg;
using host::ipc::Opt;
using corvale::audio::AudioRecordingManager;
using corvale::audio::is_default_device_name;
using corvale::user_session::UserSession;
using native::MicrophonePermission;
namespace device = audio_toolkit::audio::device;
using json = nlohmann::json;

namespace {

constexpr const char* kAudioCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
constexpr const char* kMicrophonePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

const AudioDevice kDefaultEntry{"default", "Default", true};

// Entries keep the key order "index", "name", "is_default", which a sorted object would lose.
host::Answer device_entry(const AudioDevice& d) {
  return host::Answer{{"index", d.index}, {"name", d.name}, {"is_default", d.is_default}};
}

// The "Default" entry goes first whatever the system reports, so an empty device list still offers
// one choice. With copy_default false, as for outputs, that entry alone carries the default mark;
// for inputs the device the system reports as default is marked as well.
Result<host::Answer> device_list(Result<std::vector<device::AudioDeviceInfo>> listed, const char* prefix,
                                 bool copy_default) {
  if (!listed) return fail("{}{}", prefix, listed.error().message);
  host::Answer out = host::Answer::array();
  out.push_back(device_entry(kDefaultEntry));
  for (auto& d : *listed) out.push_back(device_entry(AudioDevice{d.index, d.name, copy_default && d.is_default}));
  return out;
}

// The choice is stored before the manager is asked to switch, and the earlier one is put back if
// the switch fails. That is why the previous value is read before the edit.
Result<> set_selected_microphone(host::App& app, const std::string& device_name) {
  if (auto r = companion::ensure_idle(app); !r) return r;
  if (auto r = guards::ensure_signed_in(app); !r) return r;
  auto s = settings::app_store(app);
  if (!s) return std::unexpected(s.error());
  const auto previous = settings::get_settings(**s).selected_microphone;
  const bool is_default = is_default_device_name(device_name);
  // The default needs no lookup. A named device must match the current list exactly, because the
  // name may come from a list fetched before the device was unplugged.
  if (!is_default) {
    auto listed = device::list_input_devices();
    if (!listed) return std::unexpected(listed.error());
    bool present = false;
    for (auto& d : *listed) present = present || d.name == device_name;
    if (!present) return fail("This microphone is no longer available. Choose another input.");
  }
  const auto chosen = is_default ? std::nullopt : std::optional<std::string>(device_name);
  if (auto r = settings::edit_settings(app, [&](settings::AppSettings& a) { a.selected_microphone = chosen; }); !r)
    return r;

  auto manager = app.try_state<AudioRecordingManager>();
  // Without a manager the change counts as done, so a failure below implies that the manager
  // exists and can be called again.
  auto reopened = manager ? manager->update_selected_device() : Result<>{};
  if (!reopened) {
    // Only the selection is put back, so a setting changed meanwhile by another command is kept.
    // The answer reports the failure either way; a stream left closed opens at the next recording.
    (void)settings::edit_settings(app, [&](settings::AppSettings& a) { a.selected_microphone = previous; });
    (void)manager->update_selected_device();
    return fail("Couldn\u2019t select microphone: {}", reopened.error().message);
  }
  refresh_companion(app);
  return {};
}

// The companion lock is taken before the rehearsal check and held until start_level_preview
// returns, so no other holder of that lock can end the walkthrough in between.
// stop_mic_level_preview takes the same lock and waits its turn.
Result<> start_mic_level_preview(host::App& app, const std::string& preview_id,
                                 const std::optional<std::string>& device_name) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return fail("Microphone preview is only available in the walkthrough.");
  auto lock = companion->lock();
  if (!companion->rehearsing()) return fail("Microphone preview is only available in the walkthrough.");
  if (auto session = app.try_state<UserSession>(); session && session->recording_context())
    return fail("Finish the active recording first.");
  auto permission = app.try_state<MicrophonePermission>();
  // Only the status named "granted" goes on; -1 is passed when no permission object is managed.
  // Checking here lets the user read what to do before the manager tries to open a device.
  if (microphone_status_name(permission ? permission->status() : -1) != "granted")
    return fail("Allow microphone access to try the live meter. Practice controls are still available.");
  auto manager = app.try_state<AudioRecordingManager>();
  if (!manager) return fail("Microphone preview is only available in the walkthrough.");
  return manager->start_level_preview(preview_id, device_name);
}

}  // namespace

// This json type sorts its keys, so the output order is "index", "is_default", "name", unlike the
// ordered entries that device_entry builds for the device lists.
void to_json(json& j, const AudioDevice& d) {
  j = json{{"index", d.index}, {"name", d.name}, {"is_default", d.is_default}};
}

// Does nothing when no companion is managed, so callers need no check of their own.
void refresh_companion(host::App& app) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->refresh(app);
}

Result<> open_settings_pane(host::App& app, SettingsPane pane) {
  auto launcher = app.state<native::Launcher>();
  if (!launcher) return std::unexpected(launcher.error());
  if (app.platform() == host::Platform::Linux) {
    auto command = native::desktop_settings_command(native::DesktopSettingsPane::Sound, native::current_desktop());
    // The call-audio command adds the "Failed to open ...: " itself.
    if (!command)
      return pane == SettingsPane::AudioCapture
                 ? fail("{}", native::kNoSettingsTool)
                 : fail("{}: {}", native::kOpenSettingsFailed.linux_desktop, native::kNoSettingsTool);
    return (*launcher)->spawn(*command);
  }
  if (pane == SettingsPane::Microphone) return (*launcher)->spawn({"open", kMicrophonePane});
  auto r = (*launcher)->spawn({"open", kAudioCapturePane});
  // The application itself is tried only when the first program could not be started. Nothing
  // waits for `open`, so a pane it fails to show does not lead here.
  if (!r) r = (*launcher)->spawn({"open", "-a", "System Settings"});
  return r;
}

void register_commands(host::CommandTable& t) {
  t.direct("get_available_microphones",
           []() { return device_list(device::list_input_devices(), "Failed to list audio devices: ", true); });
  t.direct("get_available_output_devices",
           []() { return device_list(device::list_output_devices(), "Failed to list output devices: ", false); });
  t.direct(
      "get_selected_microphone",
      [](host::App& app) -> Result<std::string> {
        return settings::get_settings(app).selected_microphone.value_or("default");
      },
      AppRef{});
  t.direct("set_selected_microphone", set_selected_microphone, AppRef{}, Arg<std::string>{"deviceName"});
  t.direct(
      "get_selected_output_device",
      [](host::App& app) -> Result<std::string> {
        return settings::get_settings(app).selected_output_device.value_or("default");
      },
      AppRef{});
  t.direct(
      "set_selected_output_device",
      [](host::App& app, std::string device_name) -> Result<> {
        if (auto r = guards::ensure_signed_in(app); !r) return r;
        return settings::edit_settings(app, [&](settings::AppSettings& s) {
          // Any name that counts as the default is stored as an empty optional, which
          // get_selected_output_device answers as "default"; other names are stored as given.
          s.selected_output_device = is_default_device_name(device_name) ? std::nullopt : std::optional(device_name);
        });
      },
      AppRef{}, Arg<std::string>{"deviceName"});
  t.direct(
      "update_microphone_mode",
      [](host::App& app, bool always_on) -> Result<> {
        if (auto r = guards::ensure_signed_in(app); !r) return r;
        // Refused before the edit, so asking for the retired mode leaves the settings alone.
        // Passing false still has an effect: it clears a stored true and moves a running manager
        // to on-demand.
        if (always_on) return fail("Always-on microphone is no longer supported");
        if (auto r = settings::edit_settings(app, [](settings::AppSettings& s) { s.always_on_microphone = false; }); !r)
          return r;
        if (auto manager = app.try_state<AudioRecordingManager>())
          return manager->update_mode(corvale::audio::MicrophoneMode::OnDemand);
        return {};
      },
      AppRef{}, Arg<bool>{"alwaysOn"});
  t.direct(
      "change_system_audio_enabled_setting",
      [](host::App& app, bool enabled) -> Result<> {
        if (auto r = companion::ensure_idle(app); !r) return r;
        if (auto r = guards::ensure_signed_in(app); !r) return r;
        if (auto r = settings::edit_settings(app, [&](settings::AppSettings& s) { s.system_audio_enabled = enabled; });
            !r)
          return r;
        refresh_companion(app);
        return {};
      },
      AppRef{}, Arg<bool>{"enabled"});
  t.direct(
      "is_system_audio_initialized",
      [](host::App& app) -> Result<bool> {
        auto manager = app.try_state<AudioRecordingManager>();
        // No manager means no system recorder, so the answer is false and not an error.
        return manager && manager->has_system_recorder();
      },
      AppRef{});
  t.direct("start_mic_level_preview", start_mic_level_preview, AppRef{}, Arg<std::string>{"previewId"},
           Opt<std::string>{"deviceName"});
  t.direct(
      "stop_mic_level_preview",
      [](host::App& app, std::string preview_id) -> Result<> {
        auto manager = app.try_state<AudioRecordingManager>();
        if (!manager) return {};
        auto companion = app.try_state<CompanionAccess>();
        // Declared outside the condition so that the lock lasts through the stop call; inside it,
        // the lock would be released at once. With no companion it stays empty and the stop runs
        // without it.
        std::unique_lock<std::mutex> lock;
        if (companion) lock = companion->lock();
        manager->stop_level_preview_request(preview_id);
        return {};
      },
      AppRef{}, Arg<std::string>{"previewId"});
  t.direct(
      "open_system_audio_settings",
      [](host::App& app) -> Result<> {
        if (auto r = open_settings_pane(app, SettingsPane::AudioCapture); !r)
          return fail("{}: {}", native::kOpenSettingsFailed.on(app.platform()), r.error().message);
        return {};
      },
      AppRef{});
}

}  // namespace corvale::commands::audio
