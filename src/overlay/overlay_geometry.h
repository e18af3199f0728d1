#pragma once
// Where the controls panel ("recording_controls", 320 x 320 logical px) opens beside the pill
// ("recording_overlay"), attaching and detaching it as the pill's child window, the numbered
// layout the overlay page follows ("overlay-layout"), the outside click that closes the panel,
// the user's drag of the pill and the remembered pill position.
//
// Owner: GeometryState is managed state, registered on the builder right after CompanionState.
// Threads: every window and layout step runs on the main thread; change_layout may be called from
// any thread (it posts to the main thread and waits, or runs at once when already there).
// Lock: GeometryState's mutex is held for the whole of one change, so revisions are consecutive;
// no other lock is taken under it and it is released before "overlay-layout" is emitted.
// States: collapsed <-> expanded (change_layout_on_main); each accepted change, a collapse of a
// collapsed panel included, adds one to the revision. While dragging (start_overlay_drag ..
// finish_overlay_drag) expansion requests answer the unchanged layout; collapses still apply.
// Errors: "Overlay unavailable", "Recording controls unavailable", "No display available"; other
// failures carry the window layer's text.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::host {
class App;
class Window;
}  // namespace corvale::host

namespace corvale::overlay_geometry {

struct OverlayLayout {
  uint64_t revision = 0;
  bool expanded = false;
  double panelLeft = 0;  // logical px from the pill's top-left, as of the last expansion
  double panelTop = 0;
  bool operator==(const OverlayLayout&) const = default;
  // {"revision", "expanded", "panelLeft", "panelTop"} in this order.
  nlohmann::ordered_json to_json() const;
};

class GeometryState {
 public:
  std::mutex mu;
  OverlayLayout layout;   // guarded by mu
  bool dragging = false;  // guarded by mu
};

struct PanelOrigin {
  int x = 0, y = 0;
  bool operator==(const PanelOrigin&) const = default;
};

// The application handle for the native outside-click callback, set once at set-up.
extern std::atomic<host::App*> OVERLAY_APP;

Result<OverlayLayout> change_layout(host::App& app, bool expanded, std::optional<uint64_t> expected_revision);
Result<OverlayLayout> change_layout_on_main(host::App& app, bool expanded, std::optional<uint64_t> expected_revision);
// The panel's physical top-left corner for a pill at (pill_x, pill_y) on that work area.
PanelOrigin panel_origin(int32_t pill_x, int32_t pill_y, int wx, int wy, int ww, int wh, double scale);
Result<> attach_panel(host::Window& pill, host::Window& panel, bool attach);
void outside_click();
OverlayLayout get_overlay_layout(host::App& app);
Result<> remember_anchor(host::App& app);
Result<> start_overlay_drag(host::App& app);
void finish_overlay_drag(host::App& app);

}  // namespace corvale::overlay_geometry
