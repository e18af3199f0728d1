#pragma once
// One connection to the sound server (PulseAudio, or PipeWire's pulse server) over libpulse: a
// threaded main loop and its context. The system-audio tap opens one per tap start; the audio
// host keeps one for the process and opens a new one when the server went away.
//
//   std::string why;
//   auto c = pulse::Connection::open(Clock::now() + 1500ms, why);   // null: no server answered
//   std::lock_guard l(*c);                                            // every libpulse call
//   c->wait([&] { return done || !c->healthy(); }, deadline);
//
// Owner: whoever opened it; the destructor disconnects and stops the loop's thread, so it must
// not run on that thread (inside a libpulse callback).
//
// Threads: libpulse's loop thread ("corvale-pulse") runs every libpulse callback. Callbacks set up
// through this module only note a value and call signal_loop; they never take a lock of ours and
// never call into the application, so a slow consumer cannot stall the server connection.
//
// Locks: the loop's lock (lock()/unlock(), or a lock_guard over the connection) guards every
// libpulse call on the connection. It is the innermost lock: callers may hold their own locks
// while they take it, and call nothing of ours while holding it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>

namespace corvale::native::pulse {

using Clock = std::chrono::steady_clock;

// Wakes the threads waiting on the loop's condition.
void signal_loop(pa_threaded_mainloop* loop);

class Connection {
 public:
  // Null when no server answers before the deadline (no server at all fails at once); `why` then
  // says what went wrong. A server is never started for us.
  static std::unique_ptr<Connection> open(Clock::time_point deadline, std::string& why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  // Under the lock: the context's last error, as text.
  std::string error() const { return pa_strerror(pa_context_errno(ctx_)); }
  // Under the lock: false once the server went away or refused us.
  bool healthy() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

  // Under the lock: waits until done() holds or the deadline passes; answers done(). done() is
  // checked whenever the loop is signalled, and once more at the deadline.
  template <class Done>
  bool wait(Done done, Clock::time_point deadline) {
    if (done()) return true;
    Timer timer{loop_};
    pa_time_event* event = arm(timer, deadline);
    if (event == nullptr) return done();
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
  }

  // Under the lock: waits for an operation to end (its callbacks have run), the connection to
  // fail or the deadline; cancels it if it is still running, so its callbacks never run after
  // this returns, and releases it. True when it completed. A null operation answers false.
  bool finish(pa_operation* op, Clock::time_point deadline);

 private:
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  };
  Connection() = default;
  // Null when the deadline has passed or no timer could be made.
  pa_time_event* arm(Timer& timer, Clock::time_point deadline);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

}  // namespace corvale::native::pulse
