#pragma once
// The model commands of the front end: the catalogue, one entry, the selected model, loading,
// deleting, model paths, cancelling a download mark and the model to offer first.
#include <string>
#include <string_view>

#include "host/ipc.h"

namespace corvale::commands::models {

void register_commands(host::CommandTable& table);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvale::commands::models
