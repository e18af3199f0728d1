#pragma once
// Records what one log target writes while it is alive, at the level given, then puts the
// target's level and sinks back.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace corvale::testing {

class LogCapture {
 public:
  using Record = std::pair<spdlog::level::level_enum, std::string>;
  LogCapture(std::string_view target, spdlog::level::level_enum level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // The texts of the records at one level.
  std::vector<std::string> at(spdlog::level::level_enum level) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_;
};

}  // namespace corvale::testing
