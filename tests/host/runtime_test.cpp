// The task pool's held-back threads: they join the same pool when started, the application
// starts them once it runs, and a pool joined first never starts them.
#include "host/runtime.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_app.h"

namespace corvale::host {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until n tasks have run; each task waits for all n, so only n threads at once
// can finish them.
bool all_ran(std::atomic<int>& done, int n) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done.load() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RuntimePool, HeldBackThreadsServeThePoolOnceStarted) {
  constexpr int kThreads = 6;
  Runtime rt(1, kThreads, 2);
  std::latch together(kThreads);
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i)
    rt.spawn_blocking([&] {
      together.arrive_and_wait();
      ++done;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);  // two threads can never gather six
  rt.start_pool_threads();
  rt.start_pool_threads();  // idempotent
  ASSERT_TRUE(all_ran(done, kThreads));
  rt.shutdown();  // the attached threads stop with the pool
}

TEST(RuntimePool, NothingStartsOnceThePoolIsJoined) {
  Runtime rt(1, 4, 2);
  rt.join_pool();
  rt.start_pool_threads();
  std::atomic<bool> ran{false};
  rt.spawn_blocking([&] { ran = true; });
  rt.shutdown();
  EXPECT_FALSE(ran.load());
}

TEST(RuntimePool, TheRunningAppHasItsWholePool) {
  testing::TestApp t;  // eight pool threads
  constexpr int kThreads = 8;
  std::latch together(kThreads);
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i)
    t.app().spawn_task([&] {
      together.arrive_and_wait();
      ++done;
    });
  EXPECT_TRUE(all_ran(done, kThreads));
}

}  // namespace
}  // namespace corvale::host
