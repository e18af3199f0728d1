#pragma once
// The Linux desktop under the application: GLib's main loop as the main thread's loop, GTK and
// WebKitGTK windows, the panel's tray icon, the global shortcuts (X11 grabs, or the desktop
// portal on Wayland) and, on an X11 display, the delivery code's facilities (running
// applications, synthetic keys, the clipboard: native/desktop/x11_desktop.h). startup::run opens it
// before the App is built and attaches it before run.
//
// Owner: startup::run, which detaches it after App::run returns and destroys it before the App.
// Threads: open_desktop, attach and detach run on the main thread; afterwards every GTK, GDK and
// WebKit call runs there (the pieces post their work to it). The X11 shortcut reader is a thread
// of its own ("x11-shortcuts").
//
// The desktop code links GTK and WebKit; it lives in a library of its own that only the program
// and the desktop tests link, so open_desktop is handed to startup::run by main.
#include <functional>
#include <memory>

namespace corvale::host {
class App;
}

namespace corvale::native {

inline constexpr const char* kNoDisplayLine =
    "No desktop display found (DISPLAY and WAYLAND_DISPLAY are unset or unreachable): running headless, "
    "without windows, tray icon or global shortcuts.";

class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // Before App::run: installs the GLib loop driver, the desktop facilities, the window backend
  // (none with --headless), the shortcut backend and, once the setup step has made it, the tray
  // icon.
  virtual void attach(host::App& app) = 0;
  // After App::run: puts the simulated facilities back, stops the clipboard thread (handing what
  // we own to the clipboard manager), destroys the windows and the tray, stops the shortcut reader.
  virtual void detach(host::App& app) = 0;
};

using DesktopOpener = std::function<std::unique_ptr<DesktopSession>()>;

// The desktop when GTK can open a display (X11 whenever DISPLAY is set, XWayland included;
// Wayland only without it); null otherwise. Main thread, once, before any other GTK call.
std::unique_ptr<DesktopSession> open_desktop();

}  // namespace corvale::native
