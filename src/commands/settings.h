#pragma once
// The front end's settings commands: get_settings and one change command per stored value. Each
// change is saved through settings::edit_settings and announced to the pages as "settings-changed".
#include "host/ipc.h"

namespace corvale::shortcut {

void register_settings_commands(host::CommandTable& table);

}  // namespace corvale::shortcut
