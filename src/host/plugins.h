#pragma once
// The framework's small plugins that the pages call:
//   app     "plugin:app|version" (the context's version), identifier, name
//   event   "plugin:event|listen" {event, target} -> a listener id; unlisten {event, eventId};
//           emit {event, payload} to every window; emit_to {target, event, payload}
//   window  "plugin:window|set_size" {label, width, height} (logical points, held to the minimum
//           size); start_dragging {label} (the user moves the window with the button held:
//           the desktop's move, answered when the button is up; fails where no desktop shows the
//           window, or the desktop cannot start the move); the queries {label}:
//           scale_factor, inner_size {width, height} (physical), current_monitor {name,
//           position {x, y}, size {width, height}, scale_factor} (physical; null without a
//           display), is_maximized, is_minimized. A resized window hears "window-resized"
//           {width, height} (physical), a moved one "window-moved" {x, y}.
// Errors: "Window not found: {label}" for a label without a window.
//
// The event socket already delivers every event meant for its window; listen only hands out ids
// that pages pair with their handlers, so a listener needs no state in the host beyond the count.
// Commands run on the main thread (direct).
#include <memory>

#include "host/app.h"

namespace corvale::host {

std::unique_ptr<Plugin> make_app_plugin();
std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();

}  // namespace corvale::host
