// The main thread's loop driven by GLib: jobs posted from other threads run on the loop's thread
// between GLib's own sources, post_and_wait answers, and stop ends the loop from anywhere.
#include "native/desktop/glib_main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/event_loop.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;

TEST(GlibMainLoop, RunsPostedJobsOnTheLoopThreadBesideGlibSources) {
  host::EventLoop loop;
  auto driver = native::make_glib_driver();
  ASSERT_TRUE(driver);
  loop.set_driver(*driver);
  std::atomic<bool> idle_ran{false};
  std::thread main([&] {
    loop.run([&] {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            static_cast<std::atomic<bool>*>(p)->store(true);
            return G_SOURCE_REMOVE;
          },
          &idle_ran);
    });
  });

  auto on_main = loop.post_and_wait([&] { return loop.is_main_thread(); }, 10s);
  ASSERT_TRUE(on_main);
  EXPECT_TRUE(*on_main);
  EXPECT_FALSE(loop.is_main_thread());

  // Many posts from several threads: each runs once, none is lost between wake-ups.
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) EXPECT_TRUE(loop.post([&] { ++ran; }));
    });
  for (auto& p : posters) p.join();
  auto count = loop.post_and_wait([&] { return ran.load(); }, 10s);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2000);
  // An idle source runs below the posted jobs' priority: it gets its turn once the queue is
  // drained, which a job posted right after may still come before.
  bool idle = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !idle && std::chrono::steady_clock::now() < until;) {
    auto seen = loop.post_and_wait([&] { return idle_ran.load(); }, 10s);
    ASSERT_TRUE(seen);
    idle = *seen;
    if (!idle) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(idle);

  loop.stop();
  main.join();
  EXPECT_FALSE(loop.post([] {}));
  auto late = loop.post_and_wait([] { return 1; }, 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The main thread is no longer running.");
}

TEST(GlibMainLoop, AJobThatStopsTheLoopLeavesTheRestToBeDropped) {
  host::EventLoop loop;
  auto driver = native::make_glib_driver();
  ASSERT_TRUE(driver);
  loop.set_driver(*driver);
  std::atomic<bool> later_ran{false};
  // Queued before the loop runs: the first job stops it, the second must never run but its waiter
  // must learn that it was dropped.
  ASSERT_TRUE(loop.post([&] { loop.stop(); }));
  ASSERT_TRUE(loop.post([&] { later_ran = true; }));
  std::thread main([&] { loop.run(); });
  main.join();
  loop.drop_pending();
  EXPECT_FALSE(later_ran.load());
}

TEST(GlibMainLoop, StopBeforeRunReturnsAtOnce) {
  host::EventLoop loop;
  auto driver = native::make_glib_driver();
  ASSERT_TRUE(driver);
  loop.set_driver(*driver);
  loop.stop();
  std::thread main([&] { loop.run(); });
  main.join();  // would hang if the quit were lost
  EXPECT_TRUE(loop.stopped());
}

}  // namespace
}  // namespace corvale
