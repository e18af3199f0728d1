#pragma once
// Throwing the current operation away: the one cancel routine of the application.
namespace corvale::host {
class App;
}

namespace corvale::utils {

// Cancels whatever records or transcribes, makes every context handed out for the recording
// stale, tells the pages with "operation-cancelled" (only when a recording was current), clears
// the shortcut toggles and returns the tray to Idle. Never fails; runs on the caller's thread.
void cancel_current_operation(host::App& app);

// Sets every shortcut toggle flag to false.
void clear_toggle_states(host::App& app);

}  // namespace corvale::utils
