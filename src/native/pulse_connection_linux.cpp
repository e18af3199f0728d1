/*
 * Turns libpulse's callbacks into blocking waits with a deadline. State and timer callbacks signal
 * the loop, which wakes wait to test its condition again. open builds loop, context and thread in
 * that order, and the destructor undoes whatever part was reached. arm and finish need the loop's
 * lock held.
 */
#include "native/pulse_connection.h"

#include <mutex>

namespace corvale::native::pulse {

void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

std::unique_ptr<Connection> Connection::open(Clock::time_point deadline, std::string& why) {
  std::unique_ptr<Connection> c(new Connection);
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) {
    why = "cannot create a main loop";
    return nullptr;
  }
  pa_threaded_mainloop_set_name(c->loop_, "corvale-pulse");
  c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Corvale");
  if (c->ctx_ == nullptr) {
    why = "cannot create a context";
    return nullptr;
  }
  pa_context_set_state_callback(
      c->ctx_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c->loop_);
  if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    why = pa_strerror(pa_context_errno(c->ctx_));
    return nullptr;
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    why = "cannot start the main loop";
    return nullptr;
  }
  c->started_ = true;
  // Declared after c, so a failed return releases the lock before c's destructor takes it again
  // and stops the thread.
  std::lock_guard l(*c);
  c->wait(
      [&] {
        const auto s = pa_context_get_state(c->ctx_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      deadline);
  // Read again because the wait ends for a refused connection as well as a ready one.
  const auto state = pa_context_get_state(c->ctx_);
  if (state == PA_CONTEXT_READY) return c;
  why = PA_CONTEXT_IS_GOOD(state) ? "the sound server did not answer in time" : c->error();
  return nullptr;
}

Connection::~Connection() {
  if (started_) {
    lock();
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    unlock();
    // Stopping joins the loop thread, which needs the lock to finish, so it must be released by
    // now.
    pa_threaded_mainloop_stop(loop_);
  } else if (ctx_ != nullptr) {
    pa_context_unref(ctx_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

pa_time_event* Connection::arm(Timer& timer, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // 1500 ms left sets the timer 1,500,000 us ahead; a remainder under 1 us truncates to 0 and
  // counts as passed.
  if (left <= std::chrono::microseconds(0)) return nullptr;
  return pa_context_rttime_new(
      ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
        auto* timer = static_cast<Timer*>(t);
        timer->fired = true;
        signal_loop(timer->loop);
      },
      &timer);
}

bool Connection::finish(pa_operation* op, Clock::time_point deadline) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  // The wait also ends when the connection fails, so only the DONE state counts as success.
  const bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !healthy(); }, deadline) &&
                    pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

}  // namespace corvale::native::pulse
