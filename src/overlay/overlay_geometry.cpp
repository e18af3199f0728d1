/*
 * Opens, closes and places the controls panel beside the pill, and handles dragging the pill.
 * Requests enter through change_layout, which moves them to the main thread, where
 * change_layout_on_main does the window work, updates the shared GeometryState and broadcasts the
 * result. A drag raises a flag that holds off expansion; finishing it lowers the flag, refits an
 * open panel and saves the pill's place.
 */
#include "overlay/overlay_geometry.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "native/overlay_window.h"
#include "overlay/overlay.h"
#include "settings/settings_store.h"
#include "util/log.h"

namespace corvale::overlay_geometry {
namespace {

auto logger() { return log::get("corvale::overlay::overlay_geometry"); }

constexpr double kPanelSize = 320;

int round_px(double v) { return static_cast<int>(std::lround(v)); }

std::shared_ptr<GeometryState> geometry_state(host::App& app) {
  if (auto g = app.try_state<GeometryState>()) return g;
  // Registered on the builder by the program; an application built without it gets one here.
  (void)app.manage(std::make_shared<GeometryState>());  // false only when another thread won
  // Looked up again rather than returning the new object, so threads racing to register one all
  // share the winner's mutex and layout.
  return app.try_state<GeometryState>();
}

}  // namespace

std::atomic<host::App*> OVERLAY_APP{nullptr};

nlohmann::ordered_json OverlayLayout::to_json() const {
  return nlohmann::ordered_json{
      {"revision", revision}, {"expanded", expanded}, {"panelLeft", panelLeft}, {"panelTop", panelTop}};
}

PanelOrigin panel_origin(int32_t pill_x, int32_t pill_y, int wx, int wy, int ww, int wh, double scale) {
  const int w = round_px(kPanelSize * scale);
  // Opens to the right, 8 px past the 36 px pill. The 124 px offset below centres the 320 px panel
  // on the 72 px pill, since 160 - 36 = 124.
  int left = pill_x + round_px(44 * scale);
  // Flips to the left with the same 8 px gap. At scale 1 on 1920 x 1080, a pill at (1866, 774)
  // gives 1910 + 320 > 1920, so left becomes 1538 and top is 650.
  if (wx + ww < left + w) left = pill_x - round_px(328 * scale);
  int top = pill_y - round_px(124 * scale);
  // On an area smaller than the panel, std::max makes both bounds equal and pins the panel to the
  // area's left or top edge.
  left = std::clamp(left, wx, std::max(wx, wx + ww - w));
  top = std::clamp(top, wy, std::max(wy, wy + wh - w));
  return {left, top};
}

Result<> attach_panel(host::Window& pill, host::Window& panel, bool attach) {
  // Both handles are the window layer's own records, so they are always at hand here.
  native::corvale_attach_overlay_panel(pill, panel, attach);
  return {};
}

Result<OverlayLayout> change_layout(host::App& app, bool expanded, std::optional<uint64_t> expected_revision) {
  // Posting from the main thread and then waiting would block the very thread that has to run the
  // job.
  if (app.on_main_thread()) return change_layout_on_main(app, expanded, expected_revision);
  // No time limit of our own: the main thread answers or drops the job on its way out.
  return app.post_and_wait(
      [&app, expanded, expected_revision] { return change_layout_on_main(app, expanded, expected_revision); },
      std::chrono::hours(24 * 365));
}

Result<OverlayLayout> change_layout_on_main(host::App& app, bool expanded, std::optional<uint64_t> expected_revision) {
  auto pill = app.window(overlay::kOverlayWindow);
  if (!pill) return fail("Overlay unavailable");
  auto panel = app.window(overlay::kControlsWindow);
  if (!panel) return fail("Recording controls unavailable");
  auto state = geometry_state(app);
  OverlayLayout copy;
  {
    std::unique_lock l(state->mu);
    // Collapsing ignores both the expected revision and a drag in progress, so it cannot be turned
    // away as stale.
    if (!expanded) {
      if (auto r = attach_panel(*pill, *panel, false); !r) return std::unexpected(r.error());
      if (panel->is_visible())
        if (auto r = panel->hide(); !r) return std::unexpected(r.error());
    } else {
      // A caller expecting revision 4 when the layout is at 5 gets the current layout back as a
      // success, with no window touched and no event sent. Without an expected revision only a
      // drag holds expansion off.
      if ((expected_revision && *expected_revision != state->layout.revision) || state->dragging) return state->layout;
      const auto at = pill->geometry();
      const auto monitors = app.windows().monitors();
      if (monitors.empty()) return fail("No display available");
      auto monitor = std::ranges::find_if(monitors, [&](const host::Monitor& m) { return m.contains(at.x, at.y); });
      // The pill's top-left corner picks the display; when no display contains it, the first one
      // listed is used.
      const auto& m = monitor != monitors.end() ? *monitor : monitors.front();
      const double s = m.scale;
      const auto origin = panel_origin(at.x, at.y, m.x, m.y, m.width, m.height, s);
      const int side = round_px(kPanelSize * s);
      const auto g = panel->geometry();
      if (g.width != side || g.height != side)
        if (auto r = panel->set_size(side, side); !r) return std::unexpected(r.error());
      if (g.x != origin.x || g.y != origin.y)
        if (auto r = panel->set_position(origin.x, origin.y); !r) return std::unexpected(r.error());
      // Stored relative to the pill and in logical pixels: a panel at 1538 beside a pill at 1866
      // gives -328 at scale 1.
      state->layout.panelLeft = (origin.x - at.x) / s;
      state->layout.panelTop = (origin.y - at.y) / s;
      if (auto r = attach_panel(*pill, *panel, true); !r) return std::unexpected(r.error());
      if (!panel->is_visible())
        if (auto r = panel->show(); !r) return std::unexpected(r.error());
    }
    state->layout.expanded = expanded;
    // Reached only when every window step succeeded, so a failed change uses up no revision and
    // sends no event.
    ++state->layout.revision;
    copy = state->layout;
  }
  app.emit_ordered_best_effort("overlay-layout", copy.to_json());
  return copy;
}

void outside_click() {
  auto* app = OVERLAY_APP.load();
  if (!app) return;
  // Nothing may escape to the native caller.
  try {
    (void)change_layout(*app, false, std::nullopt);
  } catch (...) {
  }
}

OverlayLayout get_overlay_layout(host::App& app) {
  auto state = geometry_state(app);
  std::lock_guard l(state->mu);
  return state->layout;
}

Result<> remember_anchor(host::App& app) {
  auto pill = app.window(overlay::kOverlayWindow);
  if (!pill) return fail("Overlay unavailable");
  if (pill->is_destroyed()) return fail("Window {} no longer exists", pill->label());
  const auto g = pill->geometry();
  const settings::OverlayLocation here{g.x, g.y};
  // An empty saved location never equals a real one, so the first save goes through, while an
  // unmoved pill causes no settings edit.
  if (settings::get_settings(app).overlay_location == here) return {};
  return settings::edit_settings(app, [&](settings::AppSettings& s) { s.overlay_location = here; });
}

Result<> start_overlay_drag(host::App& app) {
  // Success means only that the job was queued; a drag that fails later is just logged. The job
  // holds the application by reference, so the application must outlive it.
  const bool posted = app.post([&app] {
    auto pill = app.window(overlay::kOverlayWindow);
    if (!pill) return;
    auto state = geometry_state(app);
    {
      std::lock_guard l(state->mu);
      if (state->dragging) return;
      state->dragging = true;
    }
    // Called with the mutex released: it is not recursive, and a layout change on this thread
    // during the drag would need it.
    if (auto r = pill->start_dragging(); !r) {
      {
        std::lock_guard l(state->mu);
        state->dragging = false;
      }
      logger()->warn("Could not drag recording overlay: {}", r.error().message);
      return;
    }
    finish_overlay_drag(app);
  });
  if (!posted) return fail("The main thread is no longer running.");
  return {};
}

void finish_overlay_drag(host::App& app) {
  auto state = geometry_state(app);
  bool was_expanded = false;
  {
    std::lock_guard l(state->mu);
    // Makes a repeated finish harmless, as only the call that lowers the flag goes on.
    if (!state->dragging) return;
    state->dragging = false;
    was_expanded = state->layout.expanded;
  }
  // The flag must be down by now, or this expansion would be refused. A panel collapsed during the
  // drag stays closed, because expanded was read after it.
  if (was_expanded)
    if (auto r = change_layout_on_main(app, true, std::nullopt); !r)
      logger()->warn("Could not fit recording controls after drag: {}", r.error().message);
  if (auto r = remember_anchor(app); !r) logger()->warn("Could not save overlay position: {}", r.error().message);
}

}  // namespace corvale::overlay_geometry
