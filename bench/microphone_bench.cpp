// Press to first captured frame on a private PulseAudio server: the program's own road (the
// recording manager's start on the platform's audio host, to the first 16 kHz frame that reaches
// the routing) beside a bare libpulse capture of the same default source (a record stream on a
// connection kept open, until 30 ms of audio, one frame's worth, has been read), pair by pair in
// one run. The first press of a new audio host and a new manager is measured on its own against a
// bare capture on a new connection.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "native/audio_host.h"
#include "pairs.h"
#include "support/pulse_server.h"

namespace {

namespace audio_host = corvale::native::audio_host;
using corvale::audio::AudioRecordingManager;
using corvale::audio::AudioRouting;
using Clock = std::chrono::steady_clock;

std::filesystem::path resources() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "resources";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path() / "resources";
}

// The bare reference: libpulse's threaded main loop and one context, then per press a record
// stream on the default source in float mono at the source's rate.
class BarePulse {
 public:
  BarePulse() {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bench-bare");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (true) {
      const auto s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) break;
      pa_threaded_mainloop_wait(loop_);
    }
    ok_ = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    if (ok_) rate_ = default_source_rate();
    pa_threaded_mainloop_unlock(loop_);
  }
  ~BarePulse() {
    pa_threaded_mainloop_lock(loop_);
    if (held_) release(held_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  bool ok() const { return ok_ && rate_ > 0; }

  // Seconds from the call to 30 ms of audio read.
  double press() {
    const auto t0 = Clock::now();
    pa_threaded_mainloop_lock(loop_);
    pa_stream* s = record();
    const size_t wanted = rate_ * 30 / 1000;
    size_t got = 0;
    while (got < wanted) {
      const auto st = pa_stream_get_state(s);
      if (!PA_STREAM_IS_GOOD(st)) break;
      if (st != PA_STREAM_READY || pa_stream_readable_size(s) == 0) {
        pa_threaded_mainloop_wait(loop_);
        continue;
      }
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) break;
      if (bytes > 0) {
        got += bytes / sizeof(float);
        pa_stream_drop(s);
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    release(s);
    pa_threaded_mainloop_unlock(loop_);
    return got >= wanted ? seconds : -1;
  }

  // A null sink renders in blocks of up to two seconds while no stream asks for less, and a new
  // stream waits for the block in progress; a microphone is live. A stream held open (and not
  // read: the server drops what overflows) keeps the sink rendering as often as a press needs.
  bool hold_source_live() {
    pa_threaded_mainloop_lock(loop_);
    held_ = record();
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (pa_stream_get_state(held_) != PA_STREAM_READY || pa_stream_readable_size(held_) == 0) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(held_)) || Clock::now() > limit) break;
      pa_threaded_mainloop_wait(loop_);
    }
    const bool live = pa_stream_readable_size(held_) > 0 && pa_stream_readable_size(held_) != static_cast<size_t>(-1);
    pa_threaded_mainloop_unlock(loop_);
    return live;
  }

 private:
  // Under the lock: a record stream on the default source, float mono at its rate.
  pa_stream* record() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, 1};
    pa_stream* s = pa_stream_new(ctx_, "bench-bare", &spec, nullptr);
    auto signal = [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); };
    pa_stream_set_state_callback(s, signal, loop_);
    pa_stream_set_read_callback(
        s, [](pa_stream*, size_t, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec))};
    pa_stream_connect_record(s, "@DEFAULT_SOURCE@", &attr, PA_STREAM_ADJUST_LATENCY);
    return s;
  }
  // Under the lock.
  static void release(pa_stream* s) {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  // Under the lock.
  uint32_t default_source_rate() {
    struct Q {
      pa_threaded_mainloop* loop;
      bool done = false;
      uint32_t rate = 0;
    } q{loop_};
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, "@DEFAULT_SOURCE@",
        [](pa_context*, const pa_source_info* i, int eol, void* d) {
          auto* q = static_cast<Q*>(d);
          if (i) q->rate = i->sample_spec.rate;
          if (eol) {
            q->done = true;
            pa_threaded_mainloop_signal(q->loop, 0);
          }
        },
        &q);
    while (op && !q.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) pa_threaded_mainloop_wait(loop_);
    if (op) pa_operation_unref(op);
    return q.rate;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ok_ = false;
  uint32_t rate_ = 0;
  pa_stream* held_ = nullptr;
};

// The first microphone frame that reaches the routing after a press.
struct FirstFrame {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;

  AudioRouting routing() {
    AudioRouting r;
    r.cloud_is_active = [] { return true; };
    r.cloud_feed_audio = [this](std::span<const float>) {
      std::lock_guard l(mu);
      if (!at) {
        at = Clock::now();
        cv.notify_all();
      }
      return true;
    };
    return r;
  }
  void arm() {
    std::lock_guard l(mu);
    at.reset();
  }
  std::optional<Clock::time_point> wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return at.has_value(); });
    return at;
  }
};

std::shared_ptr<AudioRecordingManager> new_manager(FirstFrame& first) {
  auto m = AudioRecordingManager::create({.resource_dir = resources()});
  m->set_routing(first.routing());
  return m;
}

// Seconds from try_start_recording to the first routed frame; the recording is stopped after.
double press(AudioRecordingManager& m, FirstFrame& first) {
  const auto op = corvale::util::Uuid::new_v4();
  first.arm();
  const auto t0 = Clock::now();
  if (!m.try_start_recording("transcribe", false, op)) return -1;
  const auto at = first.wait();
  (void)m.stop_recording("transcribe", op);
  return at ? std::chrono::duration<double>(*at - t0).count() : -1;
}

bool any_failed(const corvale::bench::Pairs& p) {
  for (size_t i = 0; i < p.ratios.size(); ++i)
    if (p.candidate_s[i] < 0 || p.reference_s[i] < 0) return true;
  return false;
}

void BM_MicPressToFirstFrame(benchmark::State& state) {
  corvale::testing::PulseServer server;
  if (!server.wait_ready()) {
    state.SkipWithError("the private PulseAudio server did not start");
    return;
  }
  BarePulse live;
  if (!live.ok() || !live.hold_source_live()) {
    state.SkipWithError("the null sink's monitor delivered nothing");
    return;
  }
  constexpr size_t kFirstPresses = 5, kPresses = 30;
  corvale::bench::Pairs first_pairs, pairs;
  std::vector<double> cold_s;
  for (auto _ : state) {
    // Each first press: a new host and a new manager, made ready as the program's start-up
    // makes them (the plugin opens the connection; the speech detector loads during the press),
    // against a bare capture on a new connection. A cold press, with the host not made ready, is
    // reported too. Only the very first press pays for ONNX Runtime's first session in the
    // process, as the program's first press does: it is printed on its own.
    for (size_t i = 0; i < kFirstPresses; ++i) {
      FirstFrame first;
      double ours = -1, bare = -1;
      auto run_ours = [&] {
        audio_host::set_default_host(nullptr);
        (void)audio_host::default_host();
        auto m = new_manager(first);
        ours = press(*m, first);
      };
      auto run_bare = [&] {
        const auto t0 = Clock::now();
        BarePulse b;
        const double pressed = b.ok() ? b.press() : -1;
        bare = pressed < 0 ? -1 : std::chrono::duration<double>(Clock::now() - t0).count();
      };
      if (i % 2 == 0) run_ours(), run_bare();
      else run_bare(), run_ours();
      first_pairs.candidate_s.push_back(ours);
      first_pairs.reference_s.push_back(bare);
      first_pairs.ratios.push_back(bare > 0 ? ours / bare : 0);

      audio_host::set_default_host(nullptr);
      auto m = new_manager(first);
      cold_s.push_back(press(*m, first));
    }
    // Later presses: the host and the manager stay, as in the program.
    FirstFrame first;
    auto m = new_manager(first);
    BarePulse bare;
    if (!bare.ok()) {
      state.SkipWithError("the bare capture could not connect");
      return;
    }
    (void)press(*m, first);  // a warm-up pair, as the first press is measured above
    (void)bare.press();
    // Alternating order, so that what one side leaves behind in the server cancels out.
    for (size_t i = 0; i < kPresses; ++i) {
      double c = 0, r = 0;
      if (i % 2 == 0) c = press(*m, first), r = bare.press();
      else r = bare.press(), c = press(*m, first);
      pairs.candidate_s.push_back(c);
      pairs.reference_s.push_back(r);
      pairs.ratios.push_back(r > 0 ? c / r : 0);
    }
  }
  if (any_failed(first_pairs) || any_failed(pairs) || std::ranges::any_of(cold_s, [](double v) { return v < 0; }))
    state.SkipWithError("a press captured no frame");
  const auto ms = [](const std::vector<double>& v) { return corvale::bench::spread(v).median * 1e3; };
  state.counters["process_first_press_ms"] = first_pairs.candidate_s.empty() ? 0 : first_pairs.candidate_s[0] * 1e3;
  state.counters["first_press_ms"] = ms(first_pairs.candidate_s);
  state.counters["bare_first_ms"] = ms(first_pairs.reference_s);
  state.counters["first_to_bare_ratio"] = corvale::bench::spread(first_pairs.ratios).median;
  state.counters["cold_first_press_ms"] = ms(cold_s);
  state.counters["press_ms"] = ms(pairs.candidate_s);
  state.counters["bare_press_ms"] = ms(pairs.reference_s);
  state.counters["press_p90_ms"] = corvale::bench::quantile(pairs.candidate_s, 0.9) * 1e3;
  corvale::bench::report_ratio(state, "press_to_bare", pairs);
  audio_host::set_default_host(nullptr);
}
BENCHMARK(BM_MicPressToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
