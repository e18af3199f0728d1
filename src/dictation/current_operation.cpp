/*
 * Ends the running recording from outside the normal stop path, either by discarding it or by
 * stopping it as the shortcut does. Cancelling walks through the session, the paste target and the
 * recording and transcription managers, skipping those that are not registered, and resets the
 * overlay and tray last. Finishing delegates to the "transcribe" action's stop. Both clear the
 * shortcut toggles.
 */
#include "dictation/current_operation.h"

#include <nlohmann/json.hpp>

#include "delivery/paste_target.h"
#include "dictation/actions.h"
#include "host/app.h"
#include "audio/audio.h"
#include "dictation/chunked_transcription.h"
#include "cloud/cloud_dictation.h"
#include "dictation/streaming.h"
#include "identity/user_session.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "settings/shortcut.h"
#include "shell/tray.h"
#include "util/log.h"

namespace corvale::current_operation {
namespace {

auto logger() { return log::get("corvale::dictation::current_operation"); }

}  // namespace

void clear_toggle_states(host::App& app) {
  auto toggles = app.try_state<shortcut::ShortcutToggleStates>();
  if (!toggles) return;
  // Held for the whole loop so that no other holder of the mutex sees some toggles cleared and
  // others still set. The entries stay in place; only their flags change.
  std::lock_guard lock(toggles->mu);
  for (auto& [id, active] : toggles->active) active = false;
}

void cancel_current_operation(host::App& app) {
  logger()->debug("Initiating operation cancellation...");
  companion::clear_transcript(app);
  std::optional<user_session::OperationContext> context;
  if (auto session = app.try_state<user_session::UserSession>()) {
    // Read before cancel_recording, because the paste target and the "operation-cancelled" event
    // below still need the context of the recording being cancelled.
    context = session->recording_context();
    session->cancel_recording();
  }
  if (auto target = app.try_state<paste_target::PasteTargetSession>(); target && context)
    (void)target->clear_operation(context->operation_id);  // false: it tracked another operation
  if (context) app.emit_best_effort("operation-cancelled", context->to_json());
  clear_toggle_states(app);
  if (auto cloud = app.try_state<cloud_dictation::CloudDictationManager>()) cloud->cancel_session();
  if (auto audio = app.try_state<audio::AudioRecordingManager>()) audio->cancel_recording();
  if (auto streaming = app.try_state<streaming::StreamingTranscriptionManager>()) streaming->cancel_session();
  if (auto chunked = app.try_state<chunked_transcription::ChunkedTranscriptionManager>())
    chunked->cancel_matching_session(std::nullopt);
  overlay::hide_recording_overlay(app);
  tray::change_tray_icon(app, tray::TrayIconState::Idle);
  logger()->debug("Operation cancellation completed - returned to idle state");
}

void finish_recording(host::App& app) {
  logger()->info("finish_recording called from overlay");
  auto audio = app.try_state<audio::AudioRecordingManager>();
  const bool recording = audio && audio->is_recording();
  logger()->debug("Audio manager is_recording: {}", recording);
  if (!recording) {
    logger()->debug("No active recording, nothing to finish");
    return;
  }
  const auto& actions = actions::action_map();
  // The action is looked up as "transcribe" whatever shortcut started the recording; the binding
  // that is really active is passed as an argument, with "transcribe" standing in when none is
  // known.
  if (auto it = actions.find("transcribe"); it != actions.end())
    it->second->stop(app, audio->active_binding_id().value_or("transcribe"), "finished_from_controls");
  // Without this, a toggle shortcut would still count as active after its recording was finished
  // from the controls.
  clear_toggle_states(app);
}

}  // namespace corvale::current_operation
