/*
 * Runs an event loop on a second thread and calls post_and_wait from the test's thread, which
 * queues a job and blocks for its result. The tests cover the ways such a wait can end: a value,
 * the job's own error, a timeout, or a loop that has stopped.
 */
#include "host/event_loop.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace corvale {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, PostAndWaitAnswersFromTheMainThreadAndTimesOut) {
  host::EventLoop loop;
  std::thread main([&] { loop.run(); });
  auto on_main = loop.post_and_wait([&] { return loop.is_main_thread(); }, 5s);
  ASSERT_TRUE(on_main);
  EXPECT_TRUE(*on_main);
  EXPECT_FALSE(loop.is_main_thread());

  // The job's own Result comes back flat, so its error reads like one from the wait.
  auto failing = loop.post_and_wait([]() -> Result<int> { return fail("body failed"); }, 5s);
  EXPECT_EQ(failing.error().message, "body failed");

  std::promise<void> unblock;
  // Holds the loop until unblock is set, so the next job cannot start within its 50 ms.
  loop.post([f = unblock.get_future().share()] { f.wait(); });  // the main thread is busy
  auto late = loop.post_and_wait([] { return 1; }, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Timed out after 50 ms waiting for the main thread.");
  unblock.set_value();

  // From the main thread itself it runs at once instead of waiting on itself.
  auto nested = loop.post_and_wait([&] { return loop.post_and_wait([] { return 7; }, 50ms); }, 5s);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 7);

  loop.stop();
  main.join();
  auto after = loop.post_and_wait([] { return 1; }, 5s);
  EXPECT_EQ(after.error().message, "The main thread is no longer running.");
}

TEST(EventLoop, DroppedJobsReleaseTheirWaitersAtOnce) {
  host::EventLoop loop;
  std::promise<void> release;
  std::thread main([&] { loop.run(); });
  loop.post([&, f = release.get_future().share()] {
    f.wait();
    loop.stop();
  });
  auto waiter = std::async(std::launch::async, [&] { return loop.post_and_wait([] { return 1; }, 30s); });
  // Gives the waiter time to queue its job behind the blocked one.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  main.join();
  loop.drop_pending();
  // Well under the waiter's own 30 s, so a timeout cannot be what released it.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get().error().message, "The main thread is no longer running.");
}

}  // namespace
}  // namespace corvale
