#pragma once
// The two routines that end whatever recording is running: the one cancel routine of the
// application, which throws the current operation away, and the finish routine, which ends it as
// the shortcut would. Both keep the qualified names the rest of the program knows them by.
namespace corvale::host {
class App;
}

namespace corvale::current_operation {

// Cancels whatever records or transcribes, makes every context handed out for the recording
// stale, tells the pages with "operation-cancelled" (only when a recording was current), clears
// the shortcut toggles and returns the tray to Idle. Never fails; runs on the caller's thread.
void cancel_current_operation(host::App& app);

// Sets every shortcut toggle flag to false.
void clear_toggle_states(host::App& app);

// Finishes the current recording as a second press of the dictation shortcut would.
void finish_recording(host::App& app);

}  // namespace corvale::current_operation
