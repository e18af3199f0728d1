/*
 * Keeps, for each key, the steady-clock instants of its admitted attempts and admits another while
 * fewer than the limit lie within the sliding window. check() drops expired instants, counts the
 * rest and records the new one under a single lock, so concurrent callers cannot share the last
 * place. Refused attempts are logged but not recorded, so retrying does not lengthen the wait.
 */
#include "util/rate_limiter.h"

#include <algorithm>

#include "util/log.h"

namespace corvale::rate_limiter {
namespace {

// Above this many keys a check first forgets keys idle for two windows.
constexpr std::size_t kPruneAboveKeys = 100;

}  // namespace

// Rounds down to whole units: 5400 gives "1 hour(s)" and 90 gives "1 minute(s)".
std::string format_window(std::uint64_t window_secs) {
  if (window_secs >= 3600) return fmt::format("{} hour(s)", window_secs / 3600);
  if (window_secs < 60) return fmt::format("{} second(s)", window_secs);
  return fmt::format("{} minute(s)", window_secs / 60);
}

RateLimiter::RateLimiter(std::string name, std::uint64_t max_attempts, std::uint64_t window_secs, util::Clock& clock)
    : name_(std::move(name)), max_attempts_(max_attempts), window_secs_(window_secs), clock_(clock) {}

std::size_t RateLimiter::tracked_keys() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

Result<void> RateLimiter::check(std::string_view key) {
  std::lock_guard lock(mu_);
  const Instant now = clock_.steady();
  const auto window = std::chrono::seconds(window_secs_);
  auto expire = [&](std::deque<Instant>& list, std::chrono::steady_clock::duration max_age) {
    // Oldest first, so expired instants are a prefix.
    while (!list.empty() && now - list.front() >= max_age) list.pop_front();
  };

  if (attempts_.size() > kPruneAboveKeys) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      expire(it->second, 2 * window);
      it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
  }

  // Looked up after the pruning, which may have erased this very key.
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::deque<Instant>{}).first;
  auto& list = it->second;
  expire(list, window);

  // An instant exactly one window old has already expired: with a limit of 1 and a window of 60
  // seconds, an attempt at 0 blocks one at 59 but not one at 60.
  if (list.size() >= max_attempts_) {
    std::string window_text = format_window(window_secs_);
    log::get("corvale::util::rate_limiter")
        ->warn("SECURITY: Rate limit exceeded - operation={}, key={}, attempts={}, limit={}/{}", name_, key,
               list.size(), max_attempts_, window_text);
    return fail("Rate limit exceeded: Maximum {} {} per {}. Please try again later.", max_attempts_, name_,
                window_text);
  }
  list.push_back(now);
  return {};
}

}  // namespace corvale::rate_limiter
