#pragma once
// Runs a program of the build and collects what it printed.
#include <string>
#include <vector>

namespace corvale::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides = {});

}  // namespace corvale::testing
