// The system-audio tap over PulseAudio (or PipeWire's pulse server): libpulse's threaded main
// loop, one connection (native/pulse_connection.h) per tap start, and a record stream on the
// default output's monitor, asked for float mono at the monitor's own rate so that the server
// only remixes and never resamples.
//
// Every libpulse call is made with the main loop's lock held. The tap's I/O thread waits on the
// loop's condition for readable data, copies one fragment out under the lock and hands it to the
// sample callback with the lock released, so a slow consumer never stalls the server connection
// and a stop from another thread always gets in between two blocks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

#include "native/pulse_connection.h"
#include "native/screen_capture_backend.h"
#include "util/log.h"

namespace corvale::native::screen_capture {
namespace {

using namespace std::chrono_literals;
using pulse::Clock;
using pulse::Connection;
using pulse::signal_loop;

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale_app_lib::native::screen_capture"); }

constexpr const char* kMonitor = "@DEFAULT_MONITOR@";
// A server that has not answered by then counts as none (no server at all fails at once).
constexpr auto kProbeLimit = 1500ms;
// Connecting and the stream becoming ready; a busy PipeWire can take a while for its first client.
constexpr auto kStartLimit = 4000ms;
constexpr pa_usec_t kFragmentUsec = 20'000;
// One recording start asks for availability several times; the server is asked at most this often.
constexpr auto kAvailabilityTtl = 1s;

// Under the lock: the monitor of the default output, and its rate; nullopt when there is none
// (no output at all, or no answer in time).
std::optional<uint32_t> monitor_rate(Connection& c, Clock::time_point deadline, std::string& why) {
  struct Query {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool monitor = false;
    uint32_t rate = 0;
  } q{c.loop()};
  pa_operation* op = pa_context_get_source_info_by_name(
      c.context(), kMonitor,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol != 0) {
          q->done = true;
          signal_loop(q->loop);
        } else if (info != nullptr) {
          q->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          q->rate = info->sample_spec.rate;
        }
      },
      &q);
  if (op == nullptr) {
    why = c.error();
    return std::nullopt;
  }
  const bool answered = c.wait([&] { return q.done || !c.healthy(); }, deadline);
  // The callback must not run once q is gone.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered || !q.done) {
    why = c.healthy() ? "the sound server did not answer in time" : c.error();
    return std::nullopt;
  }
  if (!q.monitor || q.rate == 0) {
    why = "the default output has no monitor";
    return std::nullopt;
  }
  return q.rate;
}

// Under the connection's lock: a record stream on the monitor, ready; null on failure.
pa_stream* open_monitor_stream(Connection& c, Clock::time_point deadline, std::string& why) {
  auto rate = monitor_rate(c, deadline, why);
  if (!rate) return nullptr;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, *rate, 1};
  pa_stream* s = pa_stream_new(c.context(), "Corvale Call Audio", &spec, nullptr);
  if (s == nullptr) {
    why = c.error();
    return nullptr;
  }
  auto signal = [](pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); };
  pa_stream_set_state_callback(s, signal, c.loop());
  pa_stream_set_read_callback(
      s, [](pa_stream*, size_t, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c.loop());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  auto close = [&] {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
  };
  if (pa_stream_connect_record(s, kMonitor, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    why = c.error();
    close();
    return nullptr;
  }
  c.wait(
      [&] {
        const auto st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st) || !c.healthy();
      },
      deadline);
  if (pa_stream_get_state(s) != PA_STREAM_READY) {
    why = PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && c.healthy() ? "the stream did not start in time" : c.error();
    pa_stream_disconnect(s);
    close();
    return nullptr;
  }
  return s;
}

// Under the connection's lock.
void close_stream(pa_stream* s) {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  pa_stream_unref(s);
}

struct PulseTap final : TapManager {
  std::mutex mu;  // start and stop against each other
  std::unique_ptr<Connection> conn;
  pa_stream* stream = nullptr;
  std::thread io_thread;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> failed{false};
  bool is_capturing = false;
  uint32_t sample_rate = 48000;

  ~PulseTap() override { (void)stop_capture(); }

  bool start_capture() override {
    std::lock_guard l(mu);
    if (is_capturing) return true;
    const auto deadline = Clock::now() + kStartLimit;
    std::string why;
    auto c = Connection::open(deadline, why);
    if (!c) {
      logger()->error("Corvale: failed to connect to the sound server ({})", why);
      return false;
    }
    {
      std::lock_guard cl(*c);
      stream = open_monitor_stream(*c, deadline, why);
      if (stream != nullptr) sample_rate = pa_stream_get_sample_spec(stream)->rate;
    }
    if (stream == nullptr) {
      logger()->error("Corvale: failed to open the system audio stream ({})", why);
      return false;
    }
    conn = std::move(c);
    stop_requested = false;
    failed = false;
    io_thread = std::thread([this] { run_io(); });
    is_capturing = true;
    logger()->info("Corvale: system audio tap started at {} Hz", sample_rate);
    return true;
  }

  bool stop_capture() override {
    std::lock_guard l(mu);
    if (!is_capturing) return true;
    is_capturing = false;
    stop_requested = true;
    {
      std::lock_guard cl(*conn);
      signal_loop(conn->loop());
    }
    io_thread.join();
    {
      std::lock_guard cl(*conn);
      // A failure the I/O thread had not yet seen still counts: the stream is gone either way.
      if (!failed && (!conn->healthy() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))) fail_stream();
      close_stream(stream);
      stream = nullptr;
    }
    conn.reset();
    logger()->info("Corvale: system audio tap stopped");
    return !failed;
  }

  // The tap's I/O thread: from the start until the stop joins it, or until the stream fails.
  void run_io() {
    std::vector<float> block;
    std::unique_lock l(*conn);
    while (!stop_requested) {
      const size_t readable = pa_stream_readable_size(stream);
      if (readable == static_cast<size_t>(-1) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || !conn->healthy()) {
        fail_stream();
        return;
      }
      if (readable == 0) {
        pa_threaded_mainloop_wait(conn->loop());
        continue;
      }
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        fail_stream();
        return;
      }
      if (bytes == 0) continue;
      const size_t count = bytes / sizeof(float);
      if (data != nullptr) {
        block.resize(count);
        std::memcpy(block.data(), data, count * sizeof(float));
      } else {
        // A hole the server could not fill: silence keeps the call audio in step with the microphone.
        block.assign(count, 0.f);
      }
      pa_stream_drop(stream);
      if (block.empty()) continue;
      l.unlock();
      if (callback != nullptr && !stop_requested) callback(block.data(), block.size(), sample_rate, user_data);
      l.lock();
    }
  }

  // Under the connection's lock.
  void fail_stream() {
    failed = true;
    logger()->error("Corvale: system audio stream failed ({})", conn->error());
  }
};

struct AvailabilityCache {
  std::mutex mu;
  std::optional<bool> answer;
  Clock::time_point at;
};

AvailabilityCache& availability_cache() {
  static AvailabilityCache cache;
  return cache;
}

bool probe_monitor() {
  const auto deadline = Clock::now() + kProbeLimit;
  std::string why;
  auto c = Connection::open(deadline, why);
  if (c) {
    std::lock_guard l(*c);
    if (monitor_rate(*c, deadline, why)) return true;
  }
  logger()->debug("No system audio: {}", why);
  return false;
}

}  // namespace

namespace pulse_backend {

bool available() {
  auto& cache = availability_cache();
  {
    std::lock_guard l(cache.mu);
    if (cache.answer && Clock::now() - cache.at < kAvailabilityTtl) return *cache.answer;
  }
  const bool answer = probe_monitor();
  std::lock_guard l(cache.mu);
  cache.answer = answer;
  cache.at = Clock::now();
  return answer;
}

TapManager* create() { return new PulseTap(); }

bool request_permission() {
  const auto deadline = Clock::now() + kStartLimit;
  std::string why;
  auto c = Connection::open(deadline, why);
  if (c) {
    std::lock_guard l(*c);
    if (pa_stream* s = open_monitor_stream(*c, deadline, why)) {
      close_stream(s);
      return true;
    }
  }
  logger()->info("System audio stream could not be opened: {}", why);
  return false;
}

}  // namespace pulse_backend

}  // namespace corvale::native::screen_capture
