#pragma once
// Ending the current recording from the controls (tray, overlay, shortcut) and the commands
// cancel_operation, finish_recording and trigger_update_check.
#include "host/ipc.h"

namespace corvale::host {
class App;
}

namespace corvale::commands {

// Finishes the current recording as a second press of the dictation shortcut would.
void finish_recording(host::App& app);

void register_operation_commands(host::CommandTable& table);

}  // namespace corvale::commands
