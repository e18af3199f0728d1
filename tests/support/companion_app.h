#pragma once
// A TestApp with the companion as the program assembles it: CompanionState, GeometryState and
// the menu handler, a user session, a recording manager on the simulated microphone, a granted
// microphone, the tray, and (unless asked not to) the two overlay windows.
#include <memory>
#include <string>
#include <vector>

#include "audio_toolkit/audio/device.h"
#include "host/app.h"
#include "audio/audio.h"
#include "identity/user_session.h"
#include "native/audio_host_sim.h"
#include "native/permissions.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "shell/tray.h"
#include "setup.h"
#include "startup.h"
#include "support/recording_manager.h"
#include "support/test_app.h"

namespace corvale::testing {

// The companion snapshot's twenty keys in the order the pages read them: a contract pinned here,
// once, as written.
inline const std::vector<std::string> kCompanionSnapshotKeys = {"revision",
                                                                "phase",
                                                                "elapsed",
                                                                "operationId",
                                                                "ready",
                                                                "recordingReady",
                                                                "setupMessage",
                                                                "needsPermissions",
                                                                "visible",
                                                                "systemAudio",
                                                                "captureError",
                                                                "outputError",
                                                                "clipboardReady",
                                                                "transcript",
                                                                "transcriptView",
                                                                "previewError",
                                                                "activeMicrophone",
                                                                "dictationCommandMode",
                                                                "canUseRaw",
                                                                "settings"};

struct CompanionApp {
  std::shared_ptr<native::SimAudioHost> host;
  TestApp t;
  std::shared_ptr<user_session::UserSession> session =
      std::make_shared<user_session::UserSession>();
  std::shared_ptr<native::Permissions> permission = std::make_shared<native::Permissions>(3);
  std::shared_ptr<audio::AudioRecordingManager> audio;

  explicit CompanionApp(bool bridge = false, bool windows = true)
      : host([] {
          auto h = native::SimAudioHost::standard();
          audio_toolkit::audio::device::set_default_host(h);
          return h;
        }()),
        t(TestAppOptions{.bridge = bridge, .configure = [](host::Builder& b) { startup::add_companion(b); }}) {
    t.app().manage(session);
    t.app().manage(std::static_pointer_cast<native::MicrophonePermission>(permission));
    audio = recording_manager(t.app());
    t.app().manage(audio);
    setup::install_seams(t.app());  // the dictation's actions and the operation controls, as setup installs them
    (void)t.app().post_and_wait([this] { return tray::create_tray_icon(t.app()); });
    if (windows) create_windows();
  }
  ~CompanionApp() { audio.reset(); }

  void create_windows() {
    (void)t.app().post_and_wait([this] { overlay::create_recording_overlay(t.app()); });
  }
  host::App& app() { return t.app(); }
  companion::CompanionState& state() { return *t.app().try_state<companion::CompanionState>(); }

  void sign_in(const std::string& user = "clinician-1") {
    auto ticket = session->begin_auth_transition();
    if (ticket) (void)session->commit_login(*ticket, user);
    session->set_auth_token("token");
  }
  // A visit: the session's recording context and the microphone recording for it.
  user_session::OperationContext record() {
    auto context = *session->begin_recording_internal(true);
    (void)audio->try_start_recording("transcribe", false, context.operation_id);
    return context;
  }
  std::string err(std::string_view cmd, nlohmann::json args = nullptr) {
    auto r = t.invoke(cmd, std::move(args));
    return r ? "(no error)" : r.error().message;
  }
};

}  // namespace corvale::testing
