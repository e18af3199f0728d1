#pragma once
// The engine-status commands of the front end: whether a model is loaded and which, and unloading
// it on request.
#include "host/ipc.h"

namespace corvale::commands::transcription {

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::transcription
