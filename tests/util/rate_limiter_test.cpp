/*
 * Drives a sliding-window limiter that counts admitted attempts per key, mostly with a manual
 * clock so that each window edge is hit exactly. Time moves only when a test advances that clock,
 * so the order of checks and advances decides which attempts still count. The tests cover
 * admission, the refusal text and its log record, and the dropping of idle keys. The last one goes
 * through the process-wide limiters that the commands share.
 */
#include "util/rate_limiter.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "commands/clipboard.h"
#include "commands/models.h"
#include "util/log.h"
#include "util/random.h"

using corvale::rate_limiter::format_window;
using corvale::rate_limiter::RateLimiter;
using namespace std::chrono_literals;

namespace {

// Keeps each log record's level and text for a test to read back. The base class calls sink_it_
// with its mutex held, so the override takes no lock.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that need not outlive this call, so its text is copied.
    records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Expected from two places: the limiter built by hand with 50 per 10 s, and the process-wide paste
// limiter, which must carry the same name and limits.
const std::string kInsertionRefusal =
    "Rate limit exceeded: Maximum 50 insertion operations per 10 second(s). Please try again later.";

}  // namespace

TEST(RateLimiter, AdmitsTheLimitPerKeyAndRefusesTheNextUntilTheOldestLeavesTheWindow) {
  corvale::util::ManualClock clock;
  RateLimiter limiter("insertion operations", 50, 10, clock);
  // The attempts fall at 0 s, 0.1 s and so on to 4.9 s, and the clock ends at 5 s, so all fifty
  // are still in the window when the next is refused.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter.check("user-a")) << i;
    clock.advance(100ms);
  }
  auto refused = limiter.check("user-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInsertionRefusal);
  EXPECT_TRUE(limiter.check("user-b"));  // each user has a window of their own

  // Refusals are not recorded: retrying every second gets through once the first attempt (made
  // at 0 s) is exactly 10 s old, and not before.
  for (int second = 6; second <= 9; ++second) {
    clock.advance(1s);
    EXPECT_FALSE(limiter.check("user-a")) << second;
  }
  clock.advance(1s);
  EXPECT_TRUE(limiter.check("user-a"));   // 10 s: the attempt from 0 s no longer counts
  EXPECT_FALSE(limiter.check("user-a"));  // the one from 0.1 s still does
}

TEST(RateLimiter, WindowTexts) {
  // Seconds turn to minutes at 60 and to hours at 3600, and the remainder is dropped: 3599 / 60
  // gives 59 minutes, 7199 / 3600 gives 1 hour.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1, "1 second(s)"},     {10, "10 second(s)"}, {59, "59 second(s)"}, {60, "1 minute(s)"},
      {3599, "59 minute(s)"}, {3600, "1 hour(s)"},  {7199, "1 hour(s)"},  {7200, "2 hour(s)"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_window(secs), text) << secs;
}

TEST(RateLimiter, RefusalIsLoggedAsASecurityWarning) {
  corvale::util::ManualClock clock;
  // The 90-second window reads as 1 minute(s) in both texts below, as the 30 s left over are
  // dropped from the text.
  RateLimiter limiter("copy operations", 2, 90, clock);
  auto sink = std::make_shared<CaptureSink>();
  // The limiter logs through this same logger, so a sink added here sees its record. The level
  // must let warnings through, or nothing would be captured.
  auto logger = corvale::log::get("corvale::util::rate_limiter");
  auto level = logger->level();
  logger->set_level(spdlog::level::warn);
  logger->sinks().push_back(sink);
  ASSERT_TRUE(limiter.check("u1"));
  ASSERT_TRUE(limiter.check("u1"));
  auto refused = limiter.check("u1");
  // Takes off the sink pushed last, which is the one above, so later records no longer reach it.
  logger->sinks().pop_back();
  logger->set_level(level);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Rate limit exceeded: Maximum 2 copy operations per 1 minute(s). Please try again later.");
  ASSERT_EQ(sink->records.size(), 1u);
  EXPECT_EQ(sink->records[0].first, spdlog::level::warn);
  EXPECT_EQ(sink->records[0].second,
            "SECURITY: Rate limit exceeded - operation=copy operations, key=u1, attempts=2, limit=2/1 minute(s)");
}

TEST(RateLimiter, PrunesKeysIdleForTwoWindowsOnceMoreThanAHundredAreHeld) {
  corvale::util::ManualClock clock;
  RateLimiter limiter("insertion operations", 50, 10, clock);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.check(fmt::format("old-{}", i)));
  clock.advance(5s);
  ASSERT_TRUE(limiter.check("old-0"));  // its newest attempt stays young
  // old-0 was last admitted at 5 s and is 15 s old here, short of the two windows, 20 s, that make
  // a key idle.
  clock.advance(15s);                   // the other old keys' attempts are now exactly 20 s old
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.check(fmt::format("new-{}", i)));
  EXPECT_EQ(limiter.tracked_keys(), 100u);  // 100 keys held: no pruning yet
  ASSERT_TRUE(limiter.check("new-40"));
  EXPECT_EQ(limiter.tracked_keys(), 101u);
  ASSERT_TRUE(limiter.check("new-41"));    // 101 held: prune first, then add this key
  // Of the 101 keys held, the 59 old ones other than old-0 go, which leaves 42, and new-41 makes
  // 43.
  EXPECT_EQ(limiter.tracked_keys(), 43u);  // old-0 and new-0..new-41
}

TEST(RateLimiter, ProcessWideInstancesCarryTheirLimits) {
  // Keys of their own, so other tests sharing the instances are not disturbed.
  auto key = [](const char* what) { return fmt::format("{}-{}", what, corvale::util::uuid_v4()); };
  // One key serves the whole loop and the refusal after it. The accessor must return the same
  // limiter on every call, or the count would start again and the last check would pass.
  auto user = key("paste");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(corvale::commands::paste_rate_limiter().check(user)) << i;
  auto refused = corvale::commands::paste_rate_limiter().check(user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInsertionRefusal);

  user = key("copy");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(corvale::commands::clipboard_copy_rate_limiter().check(user));
  EXPECT_EQ(corvale::commands::clipboard_copy_rate_limiter().check(user).error().message,
            "Rate limit exceeded: Maximum 10 copy operations per 10 second(s). Please try again later.");

  user = key("download");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(corvale::commands::models::model_download_limiter().check(user));
  EXPECT_EQ(corvale::commands::models::model_download_limiter().check(user).error().message,
            "Rate limit exceeded: Maximum 3 model downloads per 1 hour(s). Please try again later.");
}
