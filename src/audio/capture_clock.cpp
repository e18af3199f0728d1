/*
 * Sums steady-clock segments, with a set running_since_ marking the open one.
 */
#include "audio/capture_clock.h"

namespace corvale::capture_clock {

void CaptureClock::start() {
  accumulated_ = Duration::zero();
  running_since_ = clock_->steady();
}

void CaptureClock::pause() {
  if (!running_since_) return;
  accumulated_ += clock_->steady() - *running_since_;
  running_since_.reset();
}

void CaptureClock::resume() {
  // A repeated resume keeps the first start time; overwriting it would lose the time already run.
  if (!running_since_) running_since_ = clock_->steady();
}

CaptureClock::Duration CaptureClock::elapsed() const {
  auto total = accumulated_;
  if (running_since_) total += clock_->steady() - *running_since_;
  return total;
}

}  // namespace corvale::capture_clock
