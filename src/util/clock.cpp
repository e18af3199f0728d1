/*
 * Supplies the real Clock: one stateless object, built on first use and shared by all callers,
 * that forwards to the standard library's clocks and thread sleep.
 */
#include "util/clock.h"

#include <thread>

namespace corvale::util {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
  static RealClock c;
  return c;
}

}  // namespace corvale::util
