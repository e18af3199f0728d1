#pragma once
// The native behaviour of the two overlay windows that the window layer does not offer: they
// float over every Space and beside full-screen applications without ever taking the focus from
// the application the user dictates into, the controls panel rides on the pill as a child window,
// and a click anywhere else closes the panel.
//
// Main thread only: all three functions and the click handler run there (the desktop delivers
// mouse-down monitors and menu-tracking notifications on it). The click monitor is installed once
// per process and never removed; its menu-tracking depth is touched only on the main thread.
#include <cstdint>

namespace corvale::host {
class Window;
class WindowManager;
}  // namespace corvale::host

namespace corvale::native {

inline constexpr uint64_t kCanJoinAllSpaces = 0x1;
inline constexpr uint64_t kFullScreenPrimary = 0x80;
inline constexpr uint64_t kFullScreenAuxiliary = 0x100;
inline constexpr uint64_t kNonactivatingPanel = 0x80;
// Left, right and other mouse down.
inline constexpr uint64_t kOverlayClickMask = 0x200000A;

// Joins all Spaces, may stand beside full-screen windows, stays on screen when another
// application is active, and never activates this one. Without the private prevents-activation
// selector it logs "Corvale: nonactivating Overlay is unavailable on this macOS version".
void corvale_configure_overlay(host::WindowManager& windows, host::Window& window);

// Attaches child above parent as a child window, or detaches it from whatever parent it has.
// Aborts with "Overlay attachment must run on the main thread" off the main thread.
void corvale_attach_overlay_panel(host::Window& parent, host::Window& child, bool attach);

// Installs the outside-click monitor: a click outside both windows while the panel is visible and
// no menu is tracking detaches and hides the panel and calls callback. A second call does nothing.
void corvale_monitor_overlay_clicks(host::WindowManager& windows, host::Window& overlay, host::Window& panel,
                                    void (*callback)());

}  // namespace corvale::native
