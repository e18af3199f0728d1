#pragma once
// Opening the desktop's display for GTK. X11 is used whenever DISPLAY is set (XWayland included),
// so that window positions chosen by the program hold; Wayland only without DISPLAY. Xlib is
// made thread-safe first, as the shortcut reader and later facilities talk to the X server from
// threads of their own.
//
// Main thread, before any other GTK call; later calls answer the first one's result (the launch
// check's alerts may have opened it already).
#include <optional>
#include <string>

namespace corvale::native {

enum class DisplayKind { X11, Wayland };

// The display GTK opened, or none when neither DISPLAY nor WAYLAND_DISPLAY reaches one.
std::optional<DisplayKind> open_display();

// The X11 display name GTK opened (for facilities with connections of their own), or empty.
std::string x11_display_name();

}  // namespace corvale::native
