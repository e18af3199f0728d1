#include "commands/mod.h"

#include "commands/models.h"
#include "commands/transcription.h"

namespace corvale::commands {

const host::CommandTable& command_table() {
  static const host::CommandTable table = [] {
    host::CommandTable t;
    // Each feature module adds its commands here, e.g. shortcut::register_commands(t);
    models::register_commands(t);
    transcription::register_commands(t);
    return t;
  }();
  return table;
}

bool handle_ipc_invoke(host::App& app, host::Call& call) { return command_table().dispatch(app, call); }

}  // namespace corvale::commands
