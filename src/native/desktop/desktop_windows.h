#pragma once
// The application's windows on a GTK desktop: one GtkWindow holding one WebKitWebView (WebKitGTK
// 4.1) per host::Window, loading the window's bridge address. The views share one web context
// and one web process (each view after the first is related to one already open), so the two
// overlays, hidden most of the day, cost no process of their own. The window record's calls arrive
// here from any thread and are carried out on the main thread; what the user does to a window
// (the close button, the focus, moving or resizing it) goes back through
// WindowManager::desktop_changed. Monitors, work areas and scale factors come from GDK.
//
// Web views stay on the bridge's origin: a link elsewhere goes to the launcher, within the
// opener's scope; new windows and permission requests (camera, microphone, location,
// notifications) are refused; developer tools and zoom keys are off. Website data lives under
// "<data dir>/webview" (0700).
//
// Owner: the DesktopSession; close_all() on the main thread before the App goes.
#include <memory>

#include "host/window.h"

namespace corvale::host {
class App;
}

namespace corvale::native {

class GtkWindowBackend : public host::WindowBackend {
 public:
  // Destroys every native window (main thread).
  virtual void close_all() = 0;
};

// Main thread, after gtk_init_check succeeded.
std::shared_ptr<GtkWindowBackend> make_gtk_window_backend(host::App& app);

// Fills app.windows() with GDK's monitors (work areas, physical pixels) and follows their changes.
// Main thread.
void follow_gdk_monitors(host::App& app);

}  // namespace corvale::native
