#pragma once
// Runs a program of the build and collects what it printed.
#include <optional>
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

namespace corvale::testing {

// A program of the build left running; its standard output and error go to files. Killed with
// SIGKILL if still running when destroyed. Each override is "NAME=value", or "NAME" to unset it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
               const std::string& output_file, const std::string& working_dir = {});  // empty: ours
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or -1 when it ended by a signal or did not end within the timeout (ms).
  int wait(int timeout_ms = 10000);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// The first whole line written to a running program's output file, without its newline; none when
// none came within the timeout (ms).
std::optional<std::string> first_line(const std::string& output_file, int timeout_ms = 10000);

}  // namespace corvale::testing
