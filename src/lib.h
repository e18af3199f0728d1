#pragma once
// Start-up: the argument scan of the entry point and the routine that assembles and runs the app.
#include <string>
#include <vector>

namespace corvale::lib {

// True when one argument, the program path included, is exactly "--build-info".
bool wants_build_info(const std::vector<std::string>& args);

// Assembles and runs the application; answers the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace corvale::lib
