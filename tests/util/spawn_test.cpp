#include "util/spawn.h"

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace corvale::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A caller cancelled while the step it awaits runs elsewhere: the step runs to its end, its value
// arrives, and the caller stops at its own next wait. Plain co_spawn(..., use_awaitable) ends the
// process here.
TEST(AwaitOn, ACancelledCallerGetsTheValueAndStopsAtItsNextWait) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  int got = 0;
  bool after_next_wait = false;
  auto caller = [&]() -> asio::awaitable<void> {
    got = co_await await_on(pool.get_executor(), [&]() -> asio::awaitable<int> {
      entered.set_value();
      released.wait();  // a blocking step, as an HTTP exchange is
      co_return 42;
    });
    asio::steady_timer timer(io, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    after_next_wait = true;
  };
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  std::thread runner([&] { io.run(); });
  entered.get_future().wait();
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(20ms);  // lets the cancel land before the step ends; either order must hold
  release.set_value();
  runner.join();
  pool.join();
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(after_next_wait);
  ASSERT_TRUE(ended);
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace corvale::util
