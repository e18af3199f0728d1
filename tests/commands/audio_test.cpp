// The audio and workspace commands through the dispatcher (and the bridge): device lists and
// selections, the guards in their order, the preview's refusals, the settings panes and the
// workspace start.
#include "commands/audio.h"

#include <gtest/gtest.h>

#include "commands/workspace.h"
#include "host/sim.h"
#include "audio/audio.h"
#include "identity/user_session.h"
#include "native/audio_host_sim.h"
#include "native/launcher.h"
#include "native/permissions.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "support/null_companion.h"
#include "support/recording_manager.h"
#include "support/test_app.h"

namespace corvale::commands::audio {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using corvale::audio::AudioRecordingManager;
using corvale::user_session::UserSession;
using native::SimAudioHost;
using native::SimDeviceSpec;
namespace device = audio_toolkit::audio::device;

// Stands in for the companion: is_rehearsing opens the microphone preview, and refreshes shows
// whether a command told the companion about a change.
struct FakeCompanion : testing::NullCompanion {
  bool is_rehearsing = false;
  int refreshes = 0;
  bool rehearsing() const override { return is_rehearsing; }
  void refresh(host::App&) override { ++refreshes; }
};

struct FakePermission : native::MicrophonePermission {
  // The preview starts with 3, and the test that sets 2 has it refused.
  int value = 3;
  int status() const override { return value; }
};

// An app with a session, a recording manager, a companion and a launcher. Member order matters:
// host comes before t, so the simulated devices are the default host by the time the app is built.
struct Fixture {
  std::shared_ptr<SimAudioHost> host;
  testing::TestApp t;
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<AudioRecordingManager> manager;
  std::shared_ptr<FakeCompanion> companion = std::make_shared<FakeCompanion>();

  explicit Fixture(std::shared_ptr<SimAudioHost> h = SimAudioHost::standard(), bool bridge = false)
      : host([&] {
          device::set_default_host(h);
          return h;
        }()),
        t(testing::TestAppOptions{.bridge = bridge}) {
    t.app().manage(session);
    manager = testing::recording_manager(t.app());
    t.app().manage(manager);
    // The cast registers the fake under the interface type; without it the template would take
    // FakeCompanion as the type.
    t.app().manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
    native::install_launcher(t.app());
  }
  // Lets go of the fixture's share of the manager while the app, the session and the host all
  // still exist.
  ~Fixture() { manager.reset(); }

  void sign_in() { ASSERT_TRUE(session->commit_login(*session->begin_auth_transition(), "clinician-1")); }
  std::string err(std::string_view cmd, json args = nullptr) {
    auto r = t.invoke(cmd, std::move(args));
    // A success turns into a visible text, so a command that should have failed shows up as a
    // readable mismatch.
    return r ? "(no error)" : r.error().message;
  }
  settings::AppSettings settings() { return settings::get_settings(t.app()); }
};

TEST(AudioCommands, DoneThroughTheBridge) {
  Fixture f(SimAudioHost::standard(), true);
  auto c = f.t.client();
  // Neither the status nor the device list needs a signed-in user; the selections below do.
  EXPECT_EQ(c.invoke("get_recording_status")->dump(),
            R"({"context":null,"paused":false,"recording":false,"systemAudio":false})");
  auto mics = c.invoke("get_available_microphones");
  ASSERT_TRUE(mics.has_value());
  EXPECT_EQ((*mics)[0], json::parse(R"({"index":"default","name":"Default","is_default":true})"));

  f.sign_in();
  // "default" is accepted in any letter case and reads back in lower case, whereas the name of a
  // real device must match exactly, as the next call shows.
  EXPECT_EQ(*c.invoke("set_selected_microphone", {{"deviceName", "DEFAULT"}}), nullptr);
  EXPECT_EQ(*c.invoke("get_selected_microphone"), "default");
  auto wrong_case = c.invoke("set_selected_microphone", {{"deviceName", "simulated microphone"}});
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().message, "This microphone is no longer available. Choose another input.");
  auto always_on = c.invoke("update_microphone_mode", {{"alwaysOn", true}});
  ASSERT_FALSE(always_on.has_value());
  EXPECT_EQ(always_on.error().message, "Always-on microphone is no longer supported");
}

TEST(AudioCommands, DeviceListsWithNoDeviceAndWithSeveral) {
  {
    // A host with no devices at all: the Default entry is made up by the command, so both lists
    // still have one element and it can still be chosen.
    Fixture none(std::make_shared<SimAudioHost>());
    EXPECT_EQ(*none.t.invoke("get_available_microphones"),
              json::parse(R"([{"index":"default","name":"Default","is_default":true}])"));
    EXPECT_EQ(none.t.invoke("get_available_output_devices")->size(), 1u);
    none.sign_in();
    EXPECT_EQ(none.err("set_selected_microphone", {{"deviceName", "Simulated Microphone"}}),
              "This microphone is no longer available. Choose another input.");
    EXPECT_EQ(*none.t.invoke("set_selected_microphone", {{"deviceName", "Default"}}), nullptr);
  }
  Fixture f;
  f.host->add_device(SimDeviceSpec::microphone("USB Headset", {{1, 16000, 48000, device::SampleFormat::F32}}));
  auto mics = *f.t.invoke("get_available_microphones");
  // The Default entry, the standard microphone and the headset added above.
  ASSERT_EQ(mics.size(), 3u);
  // The system default input is listed twice as default: the synthetic entry and itself.
  EXPECT_EQ(mics[1], json::parse(R"({"index":"0","name":"Simulated Microphone","is_default":true})"));
  EXPECT_EQ(mics[2]["name"], "USB Headset");
  EXPECT_EQ(mics[2]["is_default"], false);
  auto outs = *f.t.invoke("get_available_output_devices");
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1]["name"], "Simulated Speakers");
  // Unlike the microphone list, the output list marks only the made-up entry as default, even for
  // the one real device.
  EXPECT_EQ(outs[1]["is_default"], false);

  f.sign_in();
  EXPECT_EQ(*f.t.invoke("set_selected_microphone", {{"deviceName", "USB Headset"}}), nullptr);
  EXPECT_EQ(*f.t.invoke("get_selected_microphone"), "USB Headset");
  // Only the microphone has been selected so far, so this counts a single refresh for it.
  EXPECT_EQ(f.companion->refreshes, 1);
  // An output device is stored without being looked up.
  EXPECT_EQ(*f.t.invoke("set_selected_output_device", {{"deviceName", "Gone Speakers"}}), nullptr);
  EXPECT_EQ(*f.t.invoke("get_selected_output_device"), "Gone Speakers");
  EXPECT_EQ(*f.t.invoke("set_selected_output_device", {{"deviceName", "DeFault"}}), nullptr);
  // "DeFault" clears the stored name instead of saving it as a device called that.
  EXPECT_EQ(f.settings().selected_output_device, std::nullopt);
}

TEST(AudioCommands, AFailedReopeningPutsThePreviousSelectionBack) {
  Fixture f;
  // Listed, but in a sample format the recorder cannot take: the reopening fails.
  f.host->add_device(SimDeviceSpec::microphone("Odd Mic", {{1, 16000, 16000, device::SampleFormat::U16}}));
  f.sign_in();
  // The stream has to be open already: choosing a device then reopens it, and that is the step
  // that fails.
  ASSERT_TRUE(f.manager->start_microphone_stream());
  EXPECT_EQ(
      f.err("set_selected_microphone", {{"deviceName", "Odd Mic"}}),
      "Couldn\u2019t select microphone: Failed to open recorder: Input device has no supported implemented sample format");
  // Nothing had been chosen before, so putting the old selection back means no selection.
  EXPECT_EQ(f.settings().selected_microphone, std::nullopt);
  // Only the setting is restored. The stream stays closed after the failure, and a caller has to
  // start it again.
  EXPECT_FALSE(f.manager->is_stream_open());
  EXPECT_EQ(f.companion->refreshes, 0);
}

TEST(AudioCommands, GuardsComeInTheirOrder) {
  Fixture f;
  // Signed out: the user guard answers before the always-on refusal.
  EXPECT_EQ(f.err("update_microphone_mode", {{"alwaysOn", true}}), "Authentication required: No user logged in");
  for (const char* cmd : {"set_selected_microphone", "set_selected_output_device"})
    EXPECT_EQ(f.err(cmd, {{"deviceName", "default"}}), "Authentication required: No user logged in") << cmd;
  EXPECT_EQ(f.err("change_system_audio_enabled_setting", {{"enabled", true}}),
            "Authentication required: No user logged in");

  f.sign_in();
  // Turning always-on off is accepted and only turning it on is refused, so this call passes every
  // guard.
  EXPECT_EQ(*f.t.invoke("update_microphone_mode", {{"alwaysOn", false}}), nullptr);
  EXPECT_EQ(*f.t.invoke("change_system_audio_enabled_setting", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(f.settings().system_audio_enabled);

  // During a recording the recording settings are refused, the others are not.
  ASSERT_TRUE(f.session->begin_recording_internal(true));
  EXPECT_EQ(f.err("change_system_audio_enabled_setting", {{"enabled", false}}),
            "Finish the active visit before changing recording settings.");
  EXPECT_EQ(f.err("set_selected_microphone", {{"deviceName", "default"}}),
            "Finish the active visit before changing recording settings.");
  // Still true from the call before the recording: the refused change wrote nothing.
  EXPECT_TRUE(f.settings().system_audio_enabled);
  // The output device and the microphone mode are not guarded by the recording, so both calls go
  // through while it runs.
  EXPECT_EQ(*f.t.invoke("set_selected_output_device", {{"deviceName", "x"}}), nullptr);
  EXPECT_EQ(*f.t.invoke("update_microphone_mode", {{"alwaysOn", false}}), nullptr);
  EXPECT_EQ(f.err("start_workspace_recording"), "Finish the current recording before starting another.");
  // The context was null while idle; during a recording it names the user who was signed in when
  // it began.
  EXPECT_EQ(f.t.invoke("get_recording_status")->at("context")["userId"], "clinician-1");
}

// All three obstacles are present at the start and are removed one at a time. Each message
// therefore shows which check comes first: the walkthrough, then the active recording, then the
// permission.
TEST(AudioCommands, PreviewRefusalsInTheirOrder) {
  Fixture f;
  auto permission = std::make_shared<FakePermission>();
  permission->value = 2;
  f.t.app().manage(std::static_pointer_cast<native::MicrophonePermission>(permission));
  f.sign_in();
  // A null deviceName is accepted, and so is leaving it out, as the successful start further down
  // does.
  const json start = {{"previewId", "p1"}, {"deviceName", nullptr}};

  ASSERT_TRUE(f.session->begin_recording_internal(true));
  EXPECT_EQ(f.err("start_mic_level_preview", start), "Microphone preview is only available in the walkthrough.");
  f.companion->is_rehearsing = true;
  EXPECT_EQ(f.err("start_mic_level_preview", start), "Finish the active recording first.");
  f.session->cancel_recording();
  EXPECT_EQ(f.err("start_mic_level_preview", start),
            "Allow microphone access to try the live meter. Practice controls are still available.");
  permission->value = 3;
  EXPECT_EQ(*f.t.invoke("start_mic_level_preview", {{"previewId", "p1"}}), nullptr);
  EXPECT_EQ(*f.t.invoke("stop_mic_level_preview", {{"previewId", "other"}}), nullptr);
  // Stopping with another id succeeds but leaves p1 running, so a late stop for an old preview
  // cannot end a newer one.
  EXPECT_EQ(f.manager->preview_id(), "p1");
  EXPECT_EQ(*f.t.invoke("stop_mic_level_preview", {{"previewId", "p1"}}), nullptr);
  EXPECT_EQ(f.manager->preview_id(), std::nullopt);
}

TEST(AudioCommands, SettingsPanesGoToTheLauncher) {
  Fixture f;
  EXPECT_EQ(*f.t.invoke("open_system_audio_settings"), nullptr);
  EXPECT_EQ(*f.t.invoke("open_microphone_settings"), nullptr);
  // The simulated launcher keeps a list of what it was asked to open, in call order, and starts no
  // process.
  auto opened = f.t.app().sim_verbs().call(f.t.app(), "opened", json::object());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, json::parse(R"([
    {"kind":"process","what":["open","x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture"]},
    {"kind":"process","what":["open","x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"]}])"));
  // From here on launches fail. The two commands report it differently: system audio adds a
  // prefix, the microphone passes the launcher's message on as it is.
  f.t.app().try_state<native::SimLauncher>()->fail_with("cannot start");
  EXPECT_EQ(f.err("open_system_audio_settings"), "Failed to open System Settings: cannot start");
  EXPECT_EQ(f.err("open_microphone_settings"), "cannot start");
}

TEST(AudioCommands, WorkspaceRecordingGoesThroughTheTranscribeAction) {
  Fixture f;
  // No actions have been installed in the app yet, so there is nothing to start.
  EXPECT_EQ(f.err("start_workspace_recording"), "Recording unavailable");
  // Notes each start and answers with a result the test can change, so one action serves both the
  // refused and the accepted start.
  struct Recorder final : shortcut::ShortcutAction {
    std::vector<std::string> calls;
    bool starts = false;
    bool start(host::App&, std::string_view binding, std::string_view shortcut) override {
      calls.push_back(std::string(binding) + "|" + std::string(shortcut));
      return starts;
    }
    void stop(host::App&, std::string_view, std::string_view) override {}
  };
  auto action = std::make_shared<Recorder>();
  f.t.app().manage(std::make_shared<shortcut::InstalledActions>(shortcut::InstalledActions{{{"transcribe", action}}}));
  auto& calls = action->calls;
  auto& starts = action->starts;
  // Position 0 from rfind limited to 0 means "starts with"; whatever follows this sentence is not
  // checked.
  EXPECT_EQ(f.err("start_workspace_recording").rfind("Couldn't start recording.", 0), 0u);
  starts = true;
  EXPECT_EQ(*f.t.invoke("start_workspace_recording"), nullptr);
  // Two entries, because the refused start had reached the action as well. Binding and shortcut
  // are both "workspace", so the action can tell this start from a key press.
  EXPECT_EQ(calls, (std::vector<std::string>{"workspace|workspace", "workspace|workspace"}));
  EXPECT_EQ(*f.t.invoke("is_system_audio_initialized"), false);
}

}  // namespace
}  // namespace corvale::commands::audio
