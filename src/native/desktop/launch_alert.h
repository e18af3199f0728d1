#pragma once
// The launch check's alerts on the Linux desktop (native/launch_services.h): a GTK message
// dialog with the alert's title as its heading and window title, its text below, and two
// buttons, "Quit" and the alert's own. The alert's button is the default and has the focus, so
// Return consents as on the platform the alerts were written for; "Quit", Escape and closing the
// window answer "Quit". Centred and kept above the other windows, since nothing of Corvale is on
// screen yet.
//
// Main thread only, before the App is built (the launch check runs there); it opens the display
// itself (desktop_display.h) and runs the dialog modally on GTK's own loop, then lets it leave
// the screen before it answers.
#include <optional>

#include "native/launch_services.h"

namespace corvale::native {

// True for the alert's button, false for "Quit"; none when no display can be opened.
std::optional<bool> show_launch_alert(const Alert& alert);

}  // namespace corvale::native
