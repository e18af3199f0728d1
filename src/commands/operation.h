#pragma once
// The commands cancel_operation, finish_recording and trigger_update_check; the routines they run
// are in dictation/current_operation.h and shell/app_lifecycle/events.h.
#include "host/ipc.h"

namespace corvale::commands {

void register_operation_commands(host::CommandTable& table);

}  // namespace corvale::commands
