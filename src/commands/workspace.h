#pragma once
// The workspace commands: the recording status, starting a workspace recording (through the
// shortcuts' "transcribe" action, shortcut::find_action; "Recording unavailable" without it), and
// the microphone privacy settings.
#include "host/ipc.h"

namespace corvale::commands::workspace {

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::workspace
