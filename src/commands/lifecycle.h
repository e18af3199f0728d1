#pragma once
// The build identity and the restart as commands: `get_build_identity` (the record --build-info
// prints, keys in order) and `restart_current_app` {resumeSetup} (shell/app_lifecycle/restart.h
// has its refusals). Both run directly on the main thread.
namespace corvale::host {
class CommandTable;
}

namespace corvale::commands {

void register_lifecycle_commands(host::CommandTable& table);

}  // namespace corvale::commands
