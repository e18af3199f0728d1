#pragma once
// Injectable time. Production code takes a Clock& (default: system_clock()); tests pass a
// ManualClock and move time by hand, so timeouts are tested without waiting.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvale::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;     // wall time (token times, dates)
  virtual std::chrono::steady_clock::time_point steady() const = 0;  // intervals and deadlines
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

Clock& system_clock();

// Time moves only when advance() or sleep_for() is called.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : wall_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard l(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard l(mu_);
    return mono_;
  }
  void sleep_for(std::chrono::steady_clock::duration d) override { advance(d); }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard l(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
};

}  // namespace corvale::util
