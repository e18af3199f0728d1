#pragma once
// A named, per-key sliding-window limiter for commands the front end can repeat at will.
// Lock order: a limiter's mutex is a leaf; nothing else is locked while it is held.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"
#include "util/string_hash.h"

namespace corvale::rate_limiter {

class RateLimiter {
 public:
  // `name` is a plural noun phrase ("insertion operations") used in the refusal message.
  RateLimiter(std::string name, std::uint64_t max_attempts, std::uint64_t window_secs,
              util::Clock& clock = util::system_clock());

  // Admits and records an attempt for `key`, or refuses with
  // "Rate limit exceeded: Maximum {} {} per {}. Please try again later." and a SECURITY warning.
  // Refused attempts are not recorded, so retrying does not prolong a block.
  Result<void> check(std::string_view key);

  const std::string& name() const { return name_; }
  std::size_t tracked_keys() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;

  const std::string name_;
  mutable std::mutex mu_;
  util::StringMap<std::deque<Instant>> attempts_;
  const std::uint64_t max_attempts_;
  const std::uint64_t window_secs_;
  util::Clock& clock_;
};

// "{} hour(s)" from 3600 s on, "{} minute(s)" from 60 s on, "{} second(s)" below.
std::string format_window(std::uint64_t window_secs);

}  // namespace corvale::rate_limiter
