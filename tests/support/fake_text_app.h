#pragma once
// build/fake-text-app for desktop tests: started with a pipe on its standard input and its output
// in a file, on the test session's display and on the accessibility bus (the desktop script keeps
// the test binary's own GTK off that bus; this child is put back on it). Killed when destroyed.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace corvale::testing {

class FakeTextApp {
 public:
  explicit FakeTextApp(const std::string& title);
  ~FakeTextApp();
  FakeTextApp(const FakeTextApp&) = delete;
  FakeTextApp& operator=(const FakeTextApp&) = delete;

  // Waits for {"ready":true,...}; false when it did not come in time.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  // One command line ("focus name", "clipboard", "set-clipboard TEXT").
  void send(const std::string& command);
  // Every JSON line printed so far.
  std::vector<nlohmann::json> lines() const;
  // The first printed line that satisfies pred, waiting for it; none after the limit.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Everything printed (standard output and error), for failure messages.
  std::string output() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace corvale::testing
