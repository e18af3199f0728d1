#pragma once
// The process itself: its arguments, recorded once by main, and the path of the running
// executable. Safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvale::process {

// The process arguments, program path first.
void set_process_arguments(std::vector<std::string> args);
// A copy, so that a late set_process_arguments cannot change it under the caller.
std::vector<std::string> process_arguments();

// The running executable's full path, or none when the system cannot tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace corvale::process
