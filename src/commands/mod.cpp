#include "commands/mod.h"

#include "commands/audio.h"
#include "commands/workspace.h"

namespace corvale::commands {

const host::CommandTable& command_table() {
  static const host::CommandTable table = [] {
    host::CommandTable t;
    // Each feature module adds its commands here, e.g. shortcut::register_commands(t);
    audio::register_commands(t);
    workspace::register_commands(t);
    return t;
  }();
  return table;
}

bool handle_ipc_invoke(host::App& app, host::Call& call) { return command_table().dispatch(app, call); }

}  // namespace corvale::commands
