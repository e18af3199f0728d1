#pragma once
// How the application stays alive and comes back into view: closing a window hides it, quitting is refused while a
// recording is in progress.
#include "host/app.h"
#include "util/result.h"

namespace corvale::app_lifecycle {

// The one routine that brings the main window forward: show, focus, regular activation policy.
// Failures are logged; safe from any thread (window calls are messages to the event loop).
void show_main_window(host::App& app);

// Exit requested: refused (main window shown, "active-visit-before-quit" emitted) while the
// session holds a current recording. At Exit the start-up routine calls setup::end_work next,
// which stops the chunked transcription work and the sidecars (they sit above this shelf).
void handle_run_event(host::App& app, host::RunEvent& event);

// Close requested (any window): hide it and drop the Dock icon. Theme changed: the tray goes back
// to its Idle form.
void handle_window_event(host::App& app, host::Window& window, host::WindowEvent& event);

// Asks the pages to run the updater check ("check-for-updates"); the error text when the emit fails.
Result<> trigger_update_check(host::App& app);

}  // namespace corvale::app_lifecycle
