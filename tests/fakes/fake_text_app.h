#pragma once
// Drives build/fake-text-app (tools/fake-text-app.cpp) for desktop tests: starts it with a title,
// waits for its {"ready":true,"pid":N} line, sends commands on its standard input and waits for
// the JSON lines it prints. Killed when destroyed.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::testing {

class FakeTextApp {
 public:
  // Starts it and waits up to `ready_within` for the ready line; ok() tells whether it came.
  explicit FakeTextApp(const std::string& title, std::chrono::milliseconds ready_within = std::chrono::seconds(30));
  ~FakeTextApp();
  FakeTextApp(const FakeTextApp&) = delete;
  FakeTextApp& operator=(const FakeTextApp&) = delete;

  bool ok() const { return pid_ > 0 && app_pid_ > 0; }
  int32_t pid() const { return app_pid_; }
  void send(const std::string& command);
  // The first line printed from line `from` on (0: the first) that `match` accepts, waiting up
  // to `within`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds within = std::chrono::seconds(15), size_t from = 0);
  // Sends "clipboard" and answers the app's next {"clipboard": ...} line; also a barrier: the
  // commands sent before it have been carried out.
  std::optional<nlohmann::json> clipboard();
  // The last {"field": name, ...} line's text equal to `text`, within the limit.
  bool wait_for_field(const std::string& field, const std::string& text,
                      std::chrono::milliseconds within = std::chrono::seconds(15));
  // Lines printed so far.
  std::vector<nlohmann::json> lines();

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  int32_t app_pid_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace corvale::testing
