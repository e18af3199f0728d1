// The system-audio tap over PulseAudio (or PipeWire's pulse server): libpulse's threaded main
// loop, one connection (native/pulse_connection.h) per tap start, and a record stream per
// playback stream of the other applications (the PulseTap below says how they are followed and
// mixed), asked for float mono at 16 kHz so that the server does the resampling.
//
// Every libpulse call is made with the main loop's lock held. The tap's I/O thread waits on the
// loop's condition for readable data or its next tick, mixes under the lock and hands each block
// to the sample callback with the lock released, so a slow consumer never stalls the server
// connection and a stop from another thread always gets in between two blocks.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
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

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::native::screen_capture_linux"); }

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

// Other applications' playback, one record stream per playback stream (sink input) of every
// output, each asked of the server as a monitor of just that stream: what Corvale plays itself
// (its recording cues) is never among them. Streams are followed as they come, go and move
// between outputs (a subscription marks the list stale; the I/O thread reads it again).
//
// Mixing: each followed stream fills a queue of its own; the I/O thread, woken by the server or
// every kTick, hands on as many samples as wall-clock time says are due, kMixLag behind, with
// each queue's samples added in (silence where a stream has none). So call audio runs on in step
// with the microphone whether nothing, one or several applications play, and a stream that
// delivers late only shifts its own sound. A queue is held to kMaxQueued: a stream whose clock
// runs faster loses its oldest samples rather than drifting behind.
constexpr uint32_t kMixRate = 16000;
constexpr auto kTick = 20ms;
constexpr auto kMixLag = 100ms;
constexpr size_t kMaxQueued = kMixRate / 2;
constexpr uint64_t kMinBlock = kMixRate / 50;  // 20 ms: the server's wakes do not make tiny blocks
constexpr auto kListLimit = 2000ms;

struct PlaybackStream {
  pa_stream* stream = nullptr;
  uint32_t sink = PA_INVALID_INDEX;
  std::deque<float> queued;
};

struct PlaybackInput {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  bool ours = false;
};

struct PulseTap final : TapManager {
  std::mutex mu;  // start and stop against each other
  std::unique_ptr<Connection> conn;
  std::thread io_thread;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> failed{false};
  bool is_capturing = false;
  uint32_t sample_rate = kMixRate;
  // Under the connection's lock.
  std::map<uint32_t, PlaybackStream> followed;  // by sink input
  bool list_stale = true;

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
      if (!monitor_rate(*c, deadline, why) || !subscribe(*c, deadline, why)) {
        logger()->error("Corvale: failed to open the system audio stream ({})", why);
        return false;
      }
    }
    conn = std::move(c);
    stop_requested = false;
    failed = false;
    list_stale = true;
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
      // A failure the I/O thread had not yet seen still counts: the capture is gone either way.
      if (!failed && !conn->healthy()) fail_stream();
      pa_context_set_subscribe_callback(conn->context(), nullptr, nullptr);
      for (auto& [index, followed_stream] : followed) close_stream(followed_stream.stream);
      followed.clear();
    }
    conn.reset();
    logger()->info("Corvale: system audio tap stopped");
    return !failed;
  }

  // Under the lock: changes of playback streams and outputs mark the list stale.
  bool subscribe(Connection& c, Clock::time_point deadline, std::string& why) {
    pa_context_set_subscribe_callback(
        c.context(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
          auto* tap = static_cast<PulseTap*>(self);
          tap->list_stale = true;
          signal_loop(tap->conn_loop);
        },
        this);
    conn_loop = c.loop();
    pa_operation* op = pa_context_subscribe(
        c.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
        nullptr, nullptr);
    if (!c.finish(op, deadline)) {
      pa_context_set_subscribe_callback(c.context(), nullptr, nullptr);
      why = c.healthy() ? "the sound server did not answer in time" : c.error();
      return false;
    }
    return true;
  }
  pa_threaded_mainloop* conn_loop = nullptr;

  // Under the lock: every playback stream now, and the monitor source of every output.
  bool read_lists(std::vector<PlaybackInput>& inputs, std::map<uint32_t, uint32_t>& monitors) {
    const auto deadline = Clock::now() + kListLimit;
    struct Inputs {
      std::vector<PlaybackInput>* out;
      pid_t self;
    } in{&inputs, getpid()};
    pa_operation* op = pa_context_get_sink_input_info_list(
        conn->context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          if (eol != 0 || info == nullptr) return;
          auto* in = static_cast<Inputs*>(data);
          const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
          const bool ours = pid != nullptr && std::to_string(in->self) == pid;
          in->out->push_back({info->index, info->sink, ours});
        },
        &in);
    if (!conn->finish(op, deadline)) return false;
    pa_operation* sinks = pa_context_get_sink_info_list(
        conn->context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol != 0 || info == nullptr) return;
          (*static_cast<std::map<uint32_t, uint32_t>*>(data))[info->index] = info->monitor_source;
        },
        &monitors);
    return conn->finish(sinks, deadline);
  }

  // Under the lock: follows exactly the other applications' playback streams as they are now.
  void reconcile() {
    std::vector<PlaybackInput> inputs;
    std::map<uint32_t, uint32_t> monitors;
    if (!read_lists(inputs, monitors)) {
      list_stale = true;  // asked again at the next tick
      return;
    }
    std::map<uint32_t, uint32_t> wanted;  // sink input -> its sink
    for (const auto& in : inputs)
      if (!in.ours && monitors.contains(in.sink)) wanted[in.index] = in.sink;
    for (auto it = followed.begin(); it != followed.end();) {
      auto w = wanted.find(it->first);
      const bool gone = w == wanted.end() || w->second != it->second.sink ||
                        !PA_STREAM_IS_GOOD(pa_stream_get_state(it->second.stream));
      if (!gone) {
        ++it;
        continue;
      }
      close_stream(it->second.stream);
      it = followed.erase(it);
    }
    for (const auto& [index, sink] : wanted) {
      if (followed.contains(index)) continue;
      if (pa_stream* st = open_playback_monitor(index, monitors[sink])) followed[index] = PlaybackStream{st, sink, {}};
    }
  }

  // Under the lock: a record stream of one sink input, connecting (read once it is ready).
  pa_stream* open_playback_monitor(uint32_t sink_input, uint32_t monitor_source) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kMixRate, 1};
    pa_stream* st = pa_stream_new(conn->context(), "Corvale Call Audio", &spec, nullptr);
    if (st == nullptr) return nullptr;
    auto signal = [](pa_stream*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); };
    pa_stream_set_state_callback(st, signal, conn->loop());
    pa_stream_set_read_callback(
        st, [](pa_stream*, size_t, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
        conn->loop());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    const std::string device = std::to_string(monitor_source);
    if (pa_stream_set_monitor_stream(st, sink_input) < 0 ||
        pa_stream_connect_record(st, device.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) < 0) {
      logger()->warn("Corvale: a playback stream could not be followed ({})", conn->error());
      pa_stream_set_state_callback(st, nullptr, nullptr);
      pa_stream_set_read_callback(st, nullptr, nullptr);
      pa_stream_unref(st);
      return nullptr;
    }
    return st;
  }

  // Under the lock: what a ready stream has, into its queue; false when the stream broke.
  static bool drain(PlaybackStream& p) {
    const auto state = pa_stream_get_state(p.stream);
    if (state != PA_STREAM_READY) return PA_STREAM_IS_GOOD(state);
    for (;;) {
      const size_t readable = pa_stream_readable_size(p.stream);
      if (readable == static_cast<size_t>(-1)) return false;
      if (readable == 0) return true;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(p.stream, &data, &bytes) < 0) return false;
      if (bytes == 0) return true;
      const size_t count = bytes / sizeof(float);
      if (data != nullptr) {
        const auto* f = static_cast<const float*>(data);
        p.queued.insert(p.queued.end(), f, f + count);
      } else {
        p.queued.insert(p.queued.end(), count, 0.f);  // a hole the server could not fill
      }
      pa_stream_drop(p.stream);
    }
  }

  // The tap's I/O thread: from the start until the stop joins it, or until the server goes away.
  void run_io() {
    std::vector<float> block;
    const auto began = Clock::now();
    uint64_t produced = 0;
    std::unique_lock l(*conn);
    while (!stop_requested) {
      if (!conn->healthy()) {
        fail_stream();
        return;
      }
      if (list_stale) {
        list_stale = false;
        reconcile();
      }
      for (auto it = followed.begin(); it != followed.end();) {
        if (drain(it->second)) {
          ++it;
          continue;
        }
        close_stream(it->second.stream);  // it ended with its sink input, or moved: asked again
        it = followed.erase(it);
        list_stale = true;
      }
      const auto due_time = Clock::now() - began - kMixLag;
      const uint64_t due =
          due_time.count() <= 0
              ? 0
              : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(due_time).count()) *
                    kMixRate / 1'000'000;
      if (due >= produced + kMinBlock) {
        const size_t n = static_cast<size_t>(due - produced);
        block.assign(n, 0.f);
        for (auto& [index, p] : followed) {
          const size_t take = std::min(n, p.queued.size());
          for (size_t i = 0; i < take; ++i) block[i] += p.queued[i];
          p.queued.erase(p.queued.begin(), p.queued.begin() + static_cast<std::ptrdiff_t>(take));
          if (p.queued.size() > kMaxQueued)
            p.queued.erase(p.queued.begin(), p.queued.end() - static_cast<std::ptrdiff_t>(kMaxQueued));
        }
        for (float& v : block) v = std::clamp(v, -1.f, 1.f);
        produced = due;
        l.unlock();
        if (callback != nullptr && !stop_requested) callback(block.data(), block.size(), sample_rate, user_data);
        l.lock();
        continue;
      }
      conn->wait([&] { return stop_requested.load() || list_stale || !conn->healthy(); }, Clock::now() + kTick);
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
