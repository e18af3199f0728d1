/*
 * Takes the cache through an empty read, two writes and a clear, to show that it holds a single
 * entry for all users together, readable under the exact user id that wrote it.
 */
#include "delivery/last_scribe_cache.h"

#include <gtest/gtest.h>

#include "util/clock.h"

namespace corvale::last_scribe {
namespace {

using namespace std::chrono_literals;

TEST(LastScribeCache, OnlyTheOwnerReadsTheOneSlot) {
  util::ManualClock clock(std::chrono::system_clock::time_point(1000s));
  LastScribeCache cache(clock);
  EXPECT_FALSE(cache.get("user-1"));
  cache.set("user-1", "first", "SOAP");
  EXPECT_FALSE(cache.get("user-2"));
  EXPECT_FALSE(cache.get("User-1"));
  auto got = cache.get("user-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "first");
  EXPECT_EQ(got->template_name, "SOAP");
  EXPECT_EQ(got->created_at, clock.now());

  // The clock goes from 1000 s to 1005 s before the second write, so an entry that kept the first
  // write's time would fail the created_at check below.
  clock.advance(5s);
  cache.set("user-2", "", std::nullopt);  // replaces the other user's entry, empty content kept
  EXPECT_FALSE(cache.get("user-1"));
  got = cache.get("user-2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "");
  EXPECT_FALSE(got->template_name);
  EXPECT_EQ(got->created_at, std::chrono::system_clock::time_point(1005s));

  cache.clear();
  EXPECT_FALSE(cache.get("user-2"));
}

}  // namespace
}  // namespace corvale::last_scribe
