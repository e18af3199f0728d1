#pragma once
// Awaiting a coroutine run on another executor (a strand, the blocking pool) without passing the
// caller's cancellation on to it.
//
// Why not co_spawn(ex, op, use_awaitable) straight: Boost 1.81's co_spawn, once a coroutine that
// returns a value has finished, posts its completion through an await that throws
// "co_await: Operation canceled" when the spawned thread was cancelled meanwhile, and rethrows it
// out of the executor's run loop, which ends the process. The spawned step here always runs to its
// end; a cancelled caller stops at its own next suspension point instead.
// Threads: any coroutine; `op` runs on `ex`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvale::util {

template <class T, class Executor>
boost::asio::awaitable<T> await_on(const Executor& ex, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// The same for a function object returning an awaitable, kept alive while it runs.
template <class Executor, class F>
auto await_on(const Executor& ex, F&& f) -> decltype(f()) {
  return boost::asio::co_spawn(
      ex, std::forward<F>(f),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace corvale::util
