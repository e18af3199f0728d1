#pragma once
// The Linux desktop's facilities under the delivery code: the running applications and window
// list from the X server (EWMH when a window manager publishes it; without one the input focus
// and the stacking order of the root's children), synthetic keys through XTest, and the X
// clipboard. Each keeps an X connection of its own (native/desktop/x11_connection.h).
//
// Owner: the desktop session (native/desktop_session.h) makes them in attach, installs them with
// install_desktop_facilities and install_pasteboard, and takes them out again in detach.
// Threads: every call is safe from any thread; each facility serialises its own X requests. The
// pasteboard answers other clients from a thread of its own ("x11-clipboard"), so that a paste
// into another application is served while the main thread waits for its verification.
//
// Wayland sessions (XDG_SESSION_TYPE "wayland", or WAYLAND_DISPLAY set) reach X11 through
// XWayland: the window list and the keys cover XWayland windows only. When the keyboard focus is
// not an X application's window (a native Wayland window has it: XWayland's focus is none, or a
// placeholder of the compositor's), simulator() fails with kNoKeysForWayland and
// the paste ends with the text on the clipboard; the first such refusal is logged, the rest not.
//
// Names of applications: `ApplicationNamer` (set_application_namer) answers the accessibility
// tree's name for a pid; without one, or when it has none, /proc/<pid>/comm is the name. Text
// read from other applications (window titles, names) is never logged.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/accessibility.h"
#include "native/pasteboard.h"
#include "util/result.h"

namespace corvale::native {

enum class SessionType { X11, Wayland };

// XDG_SESSION_TYPE, else WAYLAND_DISPLAY; X11 when neither says Wayland.
SessionType session_type_from_environment();

inline constexpr const char* kNoKeysForWayland =
    "synthetic keys reach only X11 windows, and the focused window is a native Wayland window";

using ApplicationNamer = std::function<std::optional<std::string>(int32_t pid)>;
void set_application_namer(ApplicationNamer namer);

// Fail with the connection's error when the display cannot be opened.
Result<std::shared_ptr<Workspace>> make_x11_workspace(const std::string& display_name);
Result<std::shared_ptr<Keyboard>> make_xtest_keyboard(const std::string& display_name, SessionType session);

class X11Pasteboard : public Pasteboard {
 public:
  // Ends the owner thread; what we owned is gone from the clipboard with it.
  virtual void stop() = 0;
};
// Fails when the display cannot be opened or the owner thread cannot start.
Result<std::shared_ptr<X11Pasteboard>> make_x11_pasteboard(const std::string& display_name);

// Fills in the workspace and the keyboard of `facilities` and makes the pasteboard (installed by
// the caller with install_pasteboard); a facility that cannot open the display is logged and
// left to the simulated desktop.
std::shared_ptr<X11Pasteboard> add_x11_facilities(DesktopFacilities& facilities, const std::string& display_name,
                                                  SessionType session);

}  // namespace corvale::native
