#pragma once
// Recorded time of a recording: the finished segments plus the running one. Time spent paused is
// not counted. Not thread-safe; its owner guards it.
#include <chrono>
#include <optional>

#include "util/clock.h"

namespace corvale::capture_clock {

class CaptureClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit CaptureClock(util::Clock& clock = util::system_clock()) : clock_(&clock) {}

  // A new recording: zero, running from now.
  void start();
  // Folds the running segment into the total; nothing when stopped.
  void pause();
  // Starts a segment unless one is running.
  void resume();
  Duration elapsed() const;
  bool running() const { return running_since_.has_value(); }

 private:
  util::Clock* clock_;
  std::optional<std::chrono::steady_clock::time_point> running_since_;
  Duration accumulated_{};
};

}  // namespace corvale::capture_clock
