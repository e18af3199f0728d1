/*
 * Builds the pill and controls windows, places the pill and broadcasts the events the overlay page
 * follows. Places are worked out in logical pixels on the primary display and turned into physical
 * ones just before the pill is moved. Set-up puts the pill at its default place, then at a
 * remembered one, and only then builds the panel and hooks up outside clicks. Later, a paste
 * result becomes an overlay state that goes out as events and to the companion too. The level
 * counter is the one variable defined here that lives between calls.
 */
#include "overlay/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "delivery/paste_target.h"
#include "native/overlay_window.h"
#include "overlay/companion.h"
#include "overlay/overlay_geometry.h"
#include "settings/settings_store.h"
#include "util/log.h"

namespace corvale::overlay {
namespace {

auto logger() { return log::get("corvale::overlay::overlay"); }

bool position_is_none(host::App& app) {
  return settings::get_settings(app).overlay_position == settings::OverlayPosition::None;
}

int round_px(double v) { return static_cast<int>(std::lround(v)); }

// Both windows share every setting but label, title and size, so a change here alters the pill and
// the panel alike.
host::WindowConfig overlay_window_config(const char* label, const char* title, int width, int height) {
  host::WindowConfig c;
  c.label = label;
  c.title = title;
  c.page = kOverlayPage;
  c.width = width;
  c.height = height;
  c.visible = false;
  c.focus = false;
  c.focusable = false;
  c.transparent = true;
  c.background = {0, 0, 0, 0};
  // Without a compositor the window is painted with the pill's own dark surface (the overlay
  // page's shell colour) rather than showing black where the page is see-through.
  c.opaque_background = {20, 20, 20, 255};
  c.decorations = false;
  c.shadow = false;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.closable = false;
  c.maximized = false;
  c.always_on_top = true;
  c.visible_on_all_workspaces = true;
  c.content_protected = false;
  return c;
}

// A logical point on the primary display in physical pixels.
std::pair<int, int> to_physical(host::App& app, double x, double y) {
  // With no primary display the scale is 1, so the fallback spot (100, 50) is used as it stands;
  // at scale 1.5 it would become (150, 75).
  const auto primary = app.windows().primary_monitor();
  const double s = primary ? primary->scale : 1.0;
  return {round_px(x * s), round_px(y * s)};
}

// The remembered place, pulled inside its display; the centred bottom spot is forgotten instead.
void restore_remembered_location(host::App& app, host::Window& pill) {
  const auto settings = settings::get_settings(app);
  if (!settings.overlay_location) return;
  // The saved pair is in physical pixels, as remember_anchor takes it from the pill's geometry, so
  // it is matched against the displays without scaling.
  const auto [x, y] = *settings.overlay_location;
  const auto monitors = app.windows().monitors();
  auto it = std::ranges::find_if(monitors, [&](const host::Monitor& m) { return m.contains(x, y); });
  if (it == monitors.end()) return;  // its display is gone: keep the default place, and the memory
  const auto& m = *it;
  const double s = m.scale;
  // Keeps the whole 36 x 72 pill on the display: at scale 1 on 1920 x 1080 from (0, 0), x stops at
  // 1884 and y at 1008. The std::max matters on a display smaller than the pill, because
  // std::clamp is undefined when its upper bound is below its lower one.
  const int px = std::clamp(x, m.x, std::max(m.x, m.x + m.width - static_cast<int>(std::trunc(36 * s))));
  const int py = std::clamp(y, m.y, std::max(m.y, m.y + m.height - static_cast<int>(std::trunc(72 * s))));
  // The saved values are tested here, not the clamped ones, with 2 px of slack each way. At scale
  // 1 on 1920 x 1080 the spot is x = (1920 - 32) / 2 = 944 and y = 1080 - 72 = 1008.
  if (settings.overlay_position == settings::OverlayPosition::Bottom &&
      std::abs(x - (m.x + round_px((m.width - 32 * s) / 2))) <= 2 &&
      std::abs(y + round_px(72 * s) - (m.y + m.height)) <= 2) {
    if (auto r = settings::edit_settings(app, [](settings::AppSettings& s) { s.overlay_location.reset(); }); !r)
      logger()->warn("Could not forget the overlay location: {}", r.error().message);
    // Returns even when the edit failed, so the pill stays at the default place its caller has
    // just given it.
    return;
  }
  (void)pill.set_position(px, py);  // a pill left at its default place is still usable
}

}  // namespace

namespace emit_levels_detail {
std::atomic<uint64_t> SEQUENCE{0};
}

std::optional<std::pair<double, double>> calculate_overlay_position(host::App& app) {
  const auto primary = app.windows().primary_monitor();
  if (!primary) return std::nullopt;
  const double wx = primary->x, wy = primary->y, ww = primary->width, wh = primary->height, s = primary->scale;
  // Centred near the top edge: a 2880 px wide display at scale 1.5 is 1920 logical, so x = (1920 -
  // 36) / 2 = 942 and y = 46.
  if (settings::get_settings(app).overlay_position == settings::OverlayPosition::Top)
    return std::pair{wx / s + (ww / s - 36) / 2, wy / s + 46};
  // Every other setting, None included, gets the right edge, with the pill's middle three quarters
  // of the way down. At scale 1 on 1920 x 1080 that is (1866, 774), which leaves 18 px beside the
  // 36 px pill. Rounding happens in physical pixels before the division, so to_physical lands on
  // the same whole pixel.
  return std::pair{(wx + ww - round_px(54 * s)) / s, (wy + round_px(0.75 * wh - 36 * s)) / s};
}

void create_recording_overlay(host::App& app) {
  auto position = calculate_overlay_position(app);
  if (!position) {
    logger()->error("Failed to calculate overlay position - using fallback position");
    position = std::pair{100.0, 50.0};
  }
  auto pill = app.windows().create(overlay_window_config(kOverlayWindow, "Corvale Overlay", 36, 72));
  if (!pill) {
    logger()->error("Failed to create recording overlay window: {}", pill.error().message);
    return;
  }
  const auto [px, py] = to_physical(app, position->first, position->second);
  (void)(*pill)->set_position(px, py);  // a window just made cannot refuse a move
  native::corvale_configure_overlay(app.windows(), **pill);
  // Must follow the default placement: with nothing saved, or its display gone, this leaves the
  // pill where it is.
  restore_remembered_location(app, **pill);
  // The logged pair is the default logical spot, even when the remembered place has just moved the
  // pill.
  logger()->info("Recording overlay window created at ({}, {})", position->first, position->second);

  auto panel = app.windows().create(overlay_window_config(kControlsWindow, "Corvale Recording Controls", 320, 320));
  if (!panel) {
    logger()->error("Could not create recording controls: {}", panel.error().message);
    // The pill stays usable without its panel, but no application handle is stored and no click
    // monitor is installed.
    return;
  }
  native::corvale_configure_overlay(app.windows(), **panel);
  // One application per process in the program; each test's application replaces the last one's.
  overlay_geometry::OVERLAY_APP.store(&app);
  // Installed after the handle is stored, because outside_click does nothing while that handle is
  // null.
  native::corvale_monitor_overlay_clicks(app.windows(), **pill, **panel, overlay_geometry::outside_click);
}

// Does nothing without a pill or a primary display. The remembered location is neither read nor
// changed here.
void update_overlay_position(host::App& app) {
  auto pill = app.window(kOverlayWindow);
  if (!pill) return;
  auto position = calculate_overlay_position(app);
  if (!position) return;
  const auto primary = app.windows().primary_monitor();
  const double s = primary ? primary->scale : 1.0;
  (void)pill->set_size(round_px(36 * s), round_px(72 * s));  // only a destroyed pill refuses
  const auto [px, py] = to_physical(app, position->first, position->second);
  (void)pill->set_position(px, py);
  (void)overlay_geometry::change_layout(app, false, std::nullopt);  // the panel reopens beside the new place
}

void emit_levels(host::App& app, const util::Uuid& operation_id, int source, const std::vector<float>& levels) {
  // fetch_add returns the old value, so two capture threads never share a number. They may still
  // emit in the other order, with 6 going out before 5.
  const uint64_t sequence = emit_levels_detail::SEQUENCE.fetch_add(1);
  const nlohmann::json payload{{"levels", levels},
                               {"operationId", operation_id.to_string()},
                               {"sequence", sequence},
                               {"source", source == 0 ? "microphone" : "system"}};
  app.emit_best_effort("mic-level", payload);
}

nlohmann::json overlay_show_payload(std::string_view state, const std::optional<std::string>& session_id) {
  nlohmann::json payload = nlohmann::json::object();
  if (session_id) payload["sessionId"] = *session_id;
  payload["state"] = state;
  return payload;
}

void emit_show_overlay(host::App& app, std::string_view state, const std::optional<std::string>& session_id) {
  const auto payload = overlay_show_payload(state, session_id);
  app.emit_best_effort("overlay-state-changed", payload);
  companion::report(app, state);
  // The state event and the companion's report have already gone out, so a hidden overlay position
  // silences only "show-overlay".
  if (position_is_none(app)) return;
  if (app.window(kOverlayWindow))
    app.emit_best_effort("show-overlay", payload);
  else
    logger()->error("Recording overlay window not found when trying to show");
}

void emit_clipboard_ready(host::App& app) {
  const auto payload = overlay_show_payload("copied", std::nullopt);
  app.emit_best_effort("clipboard-ready", nullptr);
  app.emit_best_effort("overlay-state-changed", payload);
  companion::report(app, "copied");
  // Without a usable pill the page gets "clipboard-ready" once. Otherwise it comes again after
  // "show-overlay", so a listener must accept the repeat.
  if (position_is_none(app) || !app.window(kOverlayWindow)) return;
  app.emit_best_effort("show-overlay", payload);
  app.emit_best_effort("clipboard-ready", nullptr);
}

void hide_recording_overlay(host::App& app) {
  app.emit_best_effort("hide-overlay", nullptr);
  companion::report(app, "idle");
  // The position setting is not consulted, so hiding also works after the overlay has been
  // switched to None.
  if (app.window(kOverlayWindow)) app.emit_best_effort("hide-overlay", nullptr);
}

void emit_recording_timer(host::App& app, const nlohmann::json& payload) {
  app.emit_best_effort("recording-timer", payload);
  if (app.window(kOverlayWindow)) app.emit_best_effort("recording-timer", payload);
}

void report_paste_fallback(host::App& app, const clipboard::OperationContext& context,
                           const clipboard::PasteOutcome& outcome) {
  // An empty message means there is no fallback to explain, and the companion is left alone.
  if (outcome.fallback_message.empty()) return;
  (void)companion::report_recording_error(app, context, outcome.fallback_message);  // shown when the companion can
}

void report_paste_outcome(host::App& app, const clipboard::OperationContext& context,
                          const clipboard::PasteOutcome& outcome) {
  report_paste_fallback(app, context, outcome);
  overlay::apply_paste_result(app, outcome.result, context.operation_id);
}

void apply_paste_result(host::App& app, clipboard::PasteResult result, const util::Uuid& operation_id) {
  using clipboard::PasteResult;
  // No session id is passed on, so a verified paste sends just {"state": "inserted"}. A paste that
  // was sent but not confirmed shows "sent" instead, which keeps the two apart for the user.
  switch (result) {
    case PasteResult::PastedVerified: emit_show_overlay(app, "inserted"); break;
    case PasteResult::PasteSentUnverified: emit_show_overlay(app, "sent"); break;
    case PasteResult::ClipboardReady: emit_clipboard_ready(app); break;
  }
  // Runs after the result is shown, whichever it was. An application with no paste target session
  // has nothing to clear.
  if (auto session = app.try_state<paste_target::PasteTargetSession>())
    (void)session->clear_operation(operation_id);
}

}  // namespace corvale::overlay

