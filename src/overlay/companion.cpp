#include "overlay/companion.h"

#include "host/app.h"
#include "managers/audio.h"
#include "managers/model.h"
#include "managers/user_session.h"
#include "native/permissions.h"
#include "native/screen_capture.h"
#include "settings/settings_store.h"
#include "shell/tray.h"

namespace corvale::companion {

Result<> ensure_idle(host::App& app) {
  auto session = app.try_state<managers::user_session::UserSession>();
  if (session && session->recording_context())
    return fail("Finish the active visit before changing recording settings.");
  return {};
}

}  // namespace corvale::companion

namespace corvale::companion {

void report(host::App& app, std::string_view state) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->report(app, state);
}

Result<> report_recording_error(host::App& app, const managers::user_session::OperationContext& context,
                                std::string_view message) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return fail("The companion is not available");
  return companion->report_recording_error(app, context, message);
}

}  // namespace corvale::companion

namespace corvale::companion {

void refresh(host::App& app) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->refresh(app);
}

bool rehearsing(host::App& app) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return false;
  auto lock = companion->lock();
  return companion->rehearsing();
}

void begin_transcript(host::App& app, const OperationContext& context) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->begin_transcript(app, context);
}

void finalize_transcript(host::App& app, const OperationContext& context, const std::string& text) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->finalize_transcript(app, context, text);
}

std::optional<SetupMessage> recording_setup_message(host::App& app) {
  auto permission = app.try_state<native::MicrophonePermission>();
  if (!permission || permission->status() != 3)
    return SetupMessage{"Microphone access is needed. Open Corvale to finish setup.", true};
  const auto settings = settings::get_settings(app);
  auto session = app.try_state<managers::user_session::UserSession>();
  if (!settings.ai_scribe_enabled && !settings.privacy_mode_enabled && session && session->get_auth_token())
    return std::nullopt;
  auto models = app.try_state<managers::model::ModelManager>();
  auto info = models ? models->get_model_info(settings.selected_model) : std::nullopt;
  if (info && info->is_downloaded && info->engine_type != managers::model::EngineType::Uzu) {
    if (settings.ai_scribe_enabled && settings.system_audio_enabled &&
        !native::screen_capture::screen_capture_check_permission())
      return SetupMessage{"Call audio needs access. Open Corvale to finish setup.", true};
    return std::nullopt;
  }
  return SetupMessage{"Preparing recording. Open Corvale to check progress.", false};
}

Result<> pause_visit(host::App& app, bool paused, const std::optional<std::string>& operation_id) {
  constexpr const char* kNotRecording = "This visit is no longer recording.";
  auto session = app.try_state<managers::user_session::UserSession>();
  auto context = session ? session->recording_context() : std::nullopt;
  if (!context) return fail(kNotRecording);
  if (operation_id && *operation_id != context->operation_id.to_string())
    return fail("This visit has changed. Use the current recording controls.");
  if (!session->get_user_id() || !session->recording_context() || session->is_finishing()) return fail(kNotRecording);
  auto audio = app.try_state<managers::audio::AudioRecordingManager>();
  if (!audio) return fail(kNotRecording);
  Result<> changed = audio->set_paused(paused, context->operation_id);
  const bool now_paused = audio->is_paused();
  if (changed && !now_paused) {
    if (auto companion = app.try_state<CompanionAccess>()) companion->set_transcription_backlog(app, *context, false);
  }
  tray::change_tray_icon(app, now_paused ? tray::TrayIconState::Paused : tray::TrayIconState::Recording);
  refresh(app);
  return changed;
}

}  // namespace corvale::companion
