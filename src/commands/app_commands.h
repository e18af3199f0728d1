#pragma once
// Small commands of the front end: its log lines, the data folder it shows, the retired
// always-on microphone mode.
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host

namespace corvale::commands {

// Outside debug mode the front end's text is folded onto one line (white-space runs become one
// space) and cut to 200 bytes plus " …", so a stray log call cannot pour a whole note into the
// log; in debug mode it is kept whole.
std::string prepare_log_text(std::string_view message, bool debug_mode);

void log_message(host::App& app, std::string_view level, std::string_view message);
Result<std::string> get_app_dir_path(host::App& app);

void register_app_commands(host::CommandTable& table);

}  // namespace corvale::commands
