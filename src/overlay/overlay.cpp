#include "overlay/overlay.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "overlay/companion.h"
#include "settings/settings_store.h"
#include "util/log.h"

namespace corvale::overlay {
namespace {

auto logger() { return log::get("corvale_app_lib::overlay"); }

bool position_is_none(host::App& app) {
  return settings::get_settings(app).overlay_position == settings::OverlayPosition::None;
}

}  // namespace

nlohmann::json overlay_show_payload(std::string_view state, const std::optional<std::string>& session_id) {
  nlohmann::json payload = nlohmann::json::object();
  if (session_id) payload["sessionId"] = *session_id;
  payload["state"] = state;
  return payload;
}

void emit_show_overlay(host::App& app, std::string_view state, const std::optional<std::string>& session_id) {
  const auto payload = overlay_show_payload(state, session_id);
  (void)app.emit("overlay-state-changed", payload);  // failed emits are not the caller's concern
  companion::report(app, state);
  if (position_is_none(app)) return;
  if (app.window(kOverlayWindow))
    (void)app.emit("show-overlay", payload);
  else
    logger()->error("Recording overlay window not found when trying to show");
}

void emit_clipboard_ready(host::App& app) {
  const auto payload = overlay_show_payload("copied", std::nullopt);
  (void)app.emit("clipboard-ready", nullptr);
  (void)app.emit("overlay-state-changed", payload);
  companion::report(app, "copied");
  if (position_is_none(app) || !app.window(kOverlayWindow)) return;
  (void)app.emit("show-overlay", payload);
  (void)app.emit("clipboard-ready", nullptr);
}

void hide_recording_overlay(host::App& app) {
  (void)app.emit("hide-overlay", nullptr);
  companion::report(app, "idle");
  if (app.window(kOverlayWindow)) (void)app.emit("hide-overlay", nullptr);
}

void emit_recording_timer(host::App& app, const nlohmann::json& payload) {
  (void)app.emit("recording-timer", payload);  // a missed tick is replaced by the next one
  if (app.window(kOverlayWindow)) (void)app.emit("recording-timer", payload);
}

}  // namespace corvale::overlay
