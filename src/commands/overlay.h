#pragma once
// The seventeen overlay and companion commands the overlay page and the main window call: visit
// controls, readiness, the menu, the snapshot, the overlay state and the panel's layout and drag.
// Each decodes its arguments, calls its body in overlay/companion.h or overlay/overlay_geometry.h
// and answers with its result; a body's error text is the command's error. All run on the main
// thread (direct commands).
#include "host/ipc.h"

namespace corvale::commands::overlay {

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::overlay
