#pragma once
// The workspace commands: the recording status, starting a workspace recording, and the
// microphone privacy settings.
#include <functional>
#include <string>

#include "host/ipc.h"

namespace corvale::commands::workspace {

// The "transcribe" entry of the shortcut actions, registered as managed state by the module that
// owns them: starts a recording for a binding id and a shortcut text; false when it did not start.
// Without it the action counts as absent.
struct TranscribeAction {
  std::function<bool(host::App& app, const std::string& binding_id, const std::string& shortcut)> start;
};

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::workspace
