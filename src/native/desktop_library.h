#pragma once
// The Linux desktop layer (GTK, WebKitGTK, the panel's tray, X11 and the portal) as a library
// loaded at run time, "lib/libcorvale_desktop.so" beside the program: a start without a display
// (headless automation, --platform sim, a server) never maps GTK, WebKit and their tree, whose
// relocation was most of the start-up's CPU. The program exports its own symbols for the library.
//
// The library's one entry point is corvale_desktop_entry (extern "C"), answering its functions.
// desktop_opener and launch_alert answer callables that load the library on their first call,
// and only when DISPLAY or WAYLAND_DISPLAY is set; loaded once, never unloaded.
// Threads: the main thread, as the functions they stand for.
// Errors: a library that cannot be loaded is logged ("The desktop library cannot be loaded: {}")
// and the launch runs on as without a display.
#include <memory>
#include <optional>

#include "native/desktop_session.h"
#include "native/launch_services.h"

namespace corvale::native {

struct DesktopEntry {
  std::unique_ptr<DesktopSession> (*open_desktop)();
  std::optional<bool> (*show_launch_alert)(const Alert&);
};

// A DesktopOpener that loads the library first; it answers null without a display or library.
DesktopOpener desktop_opener();
// An AlertDialog that loads the library first; without a display or library it answers none
// (the caller then falls back as for no display).
AlertDialog launch_alert();

}  // namespace corvale::native

extern "C" const corvale::native::DesktopEntry* corvale_desktop_entry();
