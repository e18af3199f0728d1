/*
 * Sets up the overlay and its panel: flags that keep the overlay from taking focus, the parent and
 * child link, and closing the panel on an outside click. The click handler weighs panel
 * visibility, open menus and both window frames, then detaches the panel, hides it and tells the
 * caller.
 */
#include "native/overlay_window.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/window.h"
#include "util/log.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::overlay_window"); }

bool frame_contains(const host::Geometry& g, host::ScreenPoint p) {
  // The right and bottom edges lie outside: x 100 with width 50 covers 100 up to but not including
  // 150.
  return p.x >= g.x && p.y >= g.y && p.x < g.x + g.width && p.y < g.y + g.height;
}

}  // namespace

void corvale_configure_overlay(host::WindowManager& windows, host::Window& window) {
  auto flags = window.native_flags();
  // Only these three bits are rewritten and the others kept: 0x81 becomes 0x101, with full-screen
  // primary dropped in favour of auxiliary.
  flags.collection_behavior =
      (flags.collection_behavior & ~(kCanJoinAllSpaces | kFullScreenPrimary | kFullScreenAuxiliary)) |
      kCanJoinAllSpaces | kFullScreenAuxiliary;
  flags.hides_on_deactivate = false;
  flags.style_mask |= kNonactivatingPanel;
  if (windows.responds_to_prevents_activation())
    flags.prevents_activation = true;
  else
    logger()->warn("Corvale: nonactivating Overlay is unavailable on this macOS version");
  window.set_native_flags(flags);
}

void corvale_attach_overlay_panel(host::Window& parent, host::Window& child, bool attach) {
  if (!child.on_main_thread()) {
    std::fprintf(stderr, "Overlay attachment must run on the main thread\n");
    std::abort();
  }
  auto current = child.parent();
  if (attach) {
    if (current.get() == &parent) return;
    // The old parent lets go first, so the child is never listed under two windows.
    if (current) current->remove_child(child.shared_from_this());
    parent.add_child(child.shared_from_this());
    return;
  }
  // Detaching uses the child's actual parent; the parent argument plays no part here.
  if (current) current->remove_child(child.shared_from_this());
}

void corvale_monitor_overlay_clicks(host::WindowManager& windows, host::Window& overlay, host::Window& panel,
                                    void (*callback)()) {
  // The desktop's monitor and observer slots are filled once and never emptied.
  if (windows.has_input_monitors()) return;
  // Shared by the blocks of this one installation; main thread only.
  auto depth = std::make_shared<int>(0);
  // Menus nest, so begins and ends are counted. An unmatched end stays at 0; at -1, the next menu
  // to open would count as closed.
  windows.add_menu_tracking_observer([depth](bool began) {
    if (began)
      ++*depth;
    else
      *depth = *depth < 2 ? 0 : *depth - 1;
  });
  // The handlers hold these references and so keep both windows alive. The window manager is held
  // by plain reference and must outlive the monitors.
  auto overlay_ref = overlay.shared_from_this();
  auto panel_ref = panel.shared_from_this();
  auto handler = [&windows, depth, overlay_ref, panel_ref, callback](host::ScreenPoint) {
    if (!panel_ref->is_visible()) return;
    if (*depth > 0) return;  // a menu (the companion menu) is open over the panel
    const auto at = windows.mouse_location();
    if (frame_contains(panel_ref->geometry(), at)) return;
    if (overlay_ref->is_visible() && frame_contains(overlay_ref->geometry(), at)) return;
    corvale_attach_overlay_panel(*overlay_ref, *panel_ref, false);
    (void)panel_ref->hide();  // ordering out a live window cannot fail
    if (callback) callback();
  };
  // Both monitors get copies of one handler, which share the same depth counter.
  windows.add_mouse_down_monitor(true, handler);
  windows.add_mouse_down_monitor(false, handler);
}

}  // namespace corvale::native
