#pragma once
// The application's IPC commands: one table, filled once from every feature module's
// register_commands, and the invoke handler that hands each call to its entry.
#include "host/ipc.h"

namespace corvale::commands {

const host::CommandTable& command_table();

// True when the name is a command of the table: its entry then answers the call. False leaves the
// call untouched (the host answers "Command {} not found"). Runs on the main thread.
bool handle_ipc_invoke(host::App& app, host::Call& call);

}  // namespace corvale::commands
