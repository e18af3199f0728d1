#pragma once
// The process itself: its arguments, recorded once by main, and the path of the running
// executable; and starting another program. Safe from any thread.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvale::process {

// The process arguments, program path first.
void set_process_arguments(std::vector<std::string> args);
// A copy, so that a late set_process_arguments cannot change it under the caller.
std::vector<std::string> process_arguments();

// The running executable's full path, or none when the system cannot tell. Read once, at the first
// call (start-up makes it): an update moves the file away while the process runs, and the link
// of /proc then names the removed file.
std::optional<std::filesystem::path> current_executable();

struct SpawnOptions {
  bool search_path = false;  // look argv[0] up in PATH
  bool keep_stderr = false;  // otherwise the child's standard error goes to /dev/null too
};
// Starts argv (not empty) with our environment and standard input and output on /dev/null; the
// caller waits for or reaps the pid. Fails with "Failed to start {argv[0]}: {reason}".
Result<pid_t> spawn_detached_io(const std::vector<std::string>& argv, SpawnOptions options);

}  // namespace corvale::process
