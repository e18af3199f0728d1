#pragma once
// The main thread's task queue. Window calls, pasteboard and synthetic-input work and direct IPC
// commands run here, one at a time; other threads post closures and, where they need the outcome,
// wait for it with a time limit.
//
// By default the loop sleeps on a futex while the queue is empty. A desktop installs a Driver before run():
// the driver then runs its own main loop on the main thread (GLib's, on Linux) and calls
// drain() whenever wake() told it that jobs are queued. wake() and quit() are called from any
// thread, without the queue's lock held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "util/result.h"

namespace corvale::host {

class EventLoop {
 public:
  using Job = std::move_only_function<void()>;

  class Driver {
   public:
    virtual ~Driver() = default;
    // Runs on the main thread until quit(); returns at once when quit() came first.
    virtual void run(EventLoop& loop) = 0;
    // Jobs are queued: call drain() on the main thread soon.
    virtual void wake() = 0;
    virtual void quit() = 0;
  };
  // Before run(); the loop keeps the driver for its lifetime.
  void set_driver(std::shared_ptr<Driver> driver);
  // Runs the jobs queued now (not those they queue; the driver is woken for those). Main thread.
  void drain();

  // False once the loop has stopped; the job is then dropped unrun.
  bool post(Job job);

  // Runs fn on the main thread and answers its result (fn returns T or Result<T>). Run inline
  // when already on the main thread. Fails when the loop has stopped, or after the timeout (fn
  // may still run later; its result is then dropped).
  template <class F>
  auto post_and_wait(F fn, std::chrono::milliseconds timeout);

  // Runs first, then queued jobs, on the calling thread (the main thread) until stop().
  void run(Job first = nullptr);
  void stop();
  bool stopped() const;
  bool is_main_thread() const;
  // Jobs still queued when the loop stopped are destroyed here (their waiters learn of it).
  void drop_pending();

 private:
  void wake_sleepers(bool all);

  mutable std::mutex mu_;
  // Bumped after each post and at stop; the idle loop sleeps on it with a futex of its own rather
  // than a condition variable, whose wake leaves the mutex marked contended and costs one more
  // system call on every job's way to the main thread.
  std::atomic<uint32_t> posted_{0};
  std::atomic<int> sleepers_{0};
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::thread::id main_{};
  std::shared_ptr<Driver> driver_;
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class R>
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<R> value;
  bool dropped = false;
};

// Tells the waiter when a queued job is destroyed without running.
template <class R>
struct DropNotice {
  std::shared_ptr<Waiter<R>> w;
  bool ran = false;
  explicit DropNotice(std::shared_ptr<Waiter<R>> w) : w(std::move(w)) {}
  DropNotice(DropNotice&& o) noexcept : w(std::move(o.w)), ran(o.ran) { o.w = nullptr; }
  DropNotice(const DropNotice&) = delete;
  ~DropNotice() {
    if (w && !ran) {
      std::lock_guard l(w->mu);
      w->dropped = true;
      w->cv.notify_all();
    }
  }
};
}  // namespace detail

template <class F>
auto EventLoop::post_and_wait(F fn, std::chrono::milliseconds timeout) {
  using Raw = std::invoke_result_t<F&>;
  using R = std::conditional_t<detail::IsResult<Raw>::value, Raw,
                               std::conditional_t<std::is_void_v<Raw>, Result<>, Result<Raw>>>;
  auto call = [&fn]() -> R {
    if constexpr (std::is_void_v<Raw>) {
      fn();
      return {};
    } else {
      return fn();
    }
  };
  if (is_main_thread()) return call();
  auto w = std::make_shared<detail::Waiter<R>>();
  bool posted = post([w, notice = detail::DropNotice<R>(w), f = std::move(fn)]() mutable {
    notice.ran = true;
    R r = [&]() -> R {
      if constexpr (std::is_void_v<Raw>) {
        f();
        return {};
      } else {
        return f();
      }
    }();
    std::lock_guard l(w->mu);
    w->value.emplace(std::move(r));
    w->cv.notify_all();
  });
  if (!posted) return R(fail("The main thread is no longer running."));
  std::unique_lock l(w->mu);
  if (!w->cv.wait_for(l, timeout, [&] { return w->value.has_value() || w->dropped; })) {
    return R(fail("Timed out after {} ms waiting for the main thread.", timeout.count()));
  }
  if (!w->value) return R(fail("The main thread is no longer running."));
  return std::move(*w->value);
}

}  // namespace corvale::host
