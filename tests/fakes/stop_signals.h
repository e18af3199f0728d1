#pragma once
// For the fake servers run as programs: SIGINT and SIGTERM are blocked before any thread starts,
// so that only wait() sees them.
#include <csignal>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

class StopSignals {
 public:
  StopSignals();
  // Prints the server's address line on standard output, then waits for SIGINT or SIGTERM.
  void announce_and_wait(const nlohmann::json& info);

 private:
  sigset_t signals_;
};

}  // namespace corvale::fakes
