#pragma once
// The model commands of the front end: the catalogue, one entry, the selected model, loading,
// deleting, model paths, cancelling a download mark and the model to offer first.
#include "host/ipc.h"

namespace corvale::commands::models {

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::models
