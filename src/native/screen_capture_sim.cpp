// The simulated system's tap: a thread that plays the configured clip, sine or silence at the
// tap's format, 10 ms at a time, mixed down as the real device's input block would.
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "native/screen_capture_backend.h"
#include "util/log.h"
#include "util/sound_file.h"

namespace corvale::native::screen_capture {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvale::native::screen_capture_sim"); }

// Zero means no object in teardown, so ids begin at 1. Each built tap takes two: the first tap
// gets 1 and 2, the next 3 and 4.
std::atomic<uint32_t> g_next_object_id{1};

struct SimTap final : TapManager {
  bool is_capturing = false;
  uint32_t tap_id = 0;
  uint32_t aggregate_id = 0;
  bool io_proc = false;
  uint32_t sample_rate = 48000;
  uint32_t channel_count = 1;

  std::mutex mu;  // start and stop against each other
  std::thread io_thread;
  std::atomic<bool> stop_requested{false};
  // Copied in build_tap before the I/O thread exists. That thread reads it without a lock, so it
  // must not change until the thread has been joined.
  SimSystemAudio::Config config;

  // Destroying a std::thread that is still joinable ends the process, so a tap dropped without a
  // stop joins here.
  ~SimTap() override { teardown(); }

  // Called with mu held and no I/O thread alive. The refusals come before any id is taken, so a
  // failed start leaves nothing to tear down.
  bool build_tap() {
    auto& sim = SimSystemAudio::instance();
    config = sim.config();
    if (!config.enabled || !config.supported) return false;
    if (config.fail_start) {
      logger()->error("Corvale: failed to create process tap (status {})", -1);
      return false;
    }
    tap_id = g_next_object_id++;
    aggregate_id = g_next_object_id++;
    // Rate 0 keeps the whole format, channel count included: a fresh tap then runs at 48000 Hz
    // with one channel.
    if (config.rate > 0) {
      sample_rate = config.rate;
      channel_count = config.channels == 0 ? 1 : config.channels;
    }
    return true;
  }

  bool start_capture() override {
    std::lock_guard l(mu);
    if (is_capturing) return true;
    if (!sim_backend::supported() || !build_tap()) return false;
    io_proc = true;
    // Cleared before the thread is created. A flag left over from an earlier stop would end run_io
    // at once.
    stop_requested = false;
    // Counted before the thread exists, so the start of a clip is on record before clip_done can
    // report its end.
    SimSystemAudio::instance().tap_started();
    io_thread = std::thread([this] { run_io(); });
    is_capturing = true;
    logger()->info("Corvale: system audio tap started at {} Hz", sample_rate);
    return true;
  }

  // Returns only after the I/O thread is joined, so no callback runs afterwards. It must not be
  // called from the callback itself, since the thread would then join itself.
  bool stop_capture() override {
    std::lock_guard l(mu);
    if (is_capturing) {
      is_capturing = false;
      teardown();
      logger()->info("Corvale: system audio tap stopped");
    }
    return true;
  }

  // io_proc is true only between a start and its teardown, so a repeated call does nothing and
  // each tap_started is matched by one tap_stopped.
  void teardown() {
    if (io_proc && aggregate_id != 0) {
      // Must come before the join: run_io leaves its loops only when it sees this flag.
      stop_requested = true;
      if (io_thread.joinable()) io_thread.join();
      io_proc = false;
      SimSystemAudio::instance().tap_stopped();
    }
    aggregate_id = 0;
    tap_id = 0;
  }

  // The aggregate device's I/O thread: one 10 ms buffer at a time, mixed down as the input block
  // of the real device would.
  void run_io() {
    // 48000 Hz gives 480 frames and 44100 Hz gives 441. The floor of 1 keeps rates below 100 Hz
    // from producing empty buffers.
    const size_t frames = std::max<size_t>(sample_rate / 100, 1);
    const size_t channels = channel_count;
    // Derived from the rounded frame count, so pacing follows the sample rate: 11025 Hz gives 110
    // frames and 9977 microseconds, not 10000.
    const auto period = std::chrono::microseconds(static_cast<int64_t>(frames * 1'000'000 / sample_rate));
    const auto& signal = config.signal;
    size_t clip_pos = 0;
    uint64_t sine_pos = 0;
    // With no clip there is nothing to report. This matches tap_started, which counts a clip only
    // when it is not empty.
    bool clip_reported = signal.clip.empty();
    std::vector<float> buffer(frames * channels);
    std::vector<float> mono;
    // A device's first buffer arrives one warm-up period after the start, never inside it.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!stop_requested && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (!stop_requested) {
      // Taken before the buffer is filled, so the buffer that uses up the clip still counts as
      // part of it.
      const bool in_clip = clip_pos < signal.clip.size();
      for (size_t i = 0; i < buffer.size(); ++i) {
        if (!signal.clip.empty()) {
          // Clip samples are already interleaved and are copied in order. Once they run out, the
          // rest of the buffer and all later ones are zero.
          buffer[i] = clip_pos < signal.clip.size() ? signal.clip[clip_pos++] : 0.f;
        } else if (signal.frequency > 0.f) {
          // i / channels is the frame index, so all channels of a frame get the same value: in
          // stereo, samples 0 and 1 share one time and samples 2 and 3 the next.
          const double t = static_cast<double>(sine_pos + i / channels) / sample_rate;
          buffer[i] = signal.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * signal.frequency * t));
        } else {
          buffer[i] = 0.f;
        }
      }
      sine_pos += frames;
      if (!clip_reported && clip_pos >= signal.clip.size()) {
        clip_reported = true;
        // Delivered before clip_done, so a waiter it releases does not get ahead of the callback
        // for the last samples.
        deliver(buffer, mono);
        SimSystemAudio::instance().clip_done();
      } else {
        deliver(buffer, mono);
      }
      // Fast mode drops the pacing only while clip samples are left. The silence after a clip, and
      // a sine, still run in real time.
      if (config.fast && in_clip) continue;
      next += period;
      auto now = std::chrono::steady_clock::now();
      // After a slow callback the schedule restarts from now, so missed periods are not made up in
      // a burst.
      if (next < now) next = now;
      // Sleeps at most 2 ms at a time, so a stop is noticed long before the period ends.
      while (!stop_requested && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            next - std::chrono::steady_clock::now(), std::chrono::milliseconds(2)));
    }
  }

  // One channel passes straight through. More are averaged frame by frame, so a stereo frame of
  // 0.5 and 0.1 becomes 0.3.
  void deliver(const std::vector<float>& buffer, std::vector<float>& mono) {
    if (!is_capturing_relaxed() || callback == nullptr || buffer.empty()) return;
    if (channel_count < 2) {
      callback(buffer.data(), buffer.size(), sample_rate, user_data);
      return;
    }
    const size_t frames = buffer.size() / channel_count;
    // The vector belongs to run_io and is reused for each buffer, so the callback's pointer is
    // good only during the call.
    mono.assign(frames, 0.f);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.f;
      for (size_t c = 0; c < channel_count; ++c) sum += buffer[f * channel_count + c];
      mono[f] = sum / static_cast<float>(channel_count);
    }
    callback(mono.data(), frames, sample_rate, user_data);
  }

  // The thread runs only between a start and the join of a stop.
  bool is_capturing_relaxed() const { return !stop_requested.load(); }
};

}  // namespace

namespace sim_backend {

bool supported() {
  auto cfg = SimSystemAudio::instance().config();
  return cfg.enabled && cfg.supported;
}

// fail_start is not looked at here: such a tap is created and then refuses to start.
TapManager* create() {
  auto cfg = SimSystemAudio::instance().config();
  if (!cfg.enabled || !cfg.supported || cfg.fail_create) return nullptr;
  return new SimTap();
}

int initialize_check() { return SimSystemAudio::instance().config().fail_initialize ? -1 : 0; }

// Probes with a short-lived tap that goes through the normal start, so a granted request also adds
// one to taps_built().
bool request_permission() {
  if (!supported()) return false;
  SimTap probe;
  const bool started = probe.start_capture();
  if (started) probe.stop_capture();
  return started;
}

}  // namespace sim_backend

SimSystemAudio& SimSystemAudio::instance() {
  static SimSystemAudio sim;
  return sim;
}

// running_ is left alone, because taps still running will lower it when they stop.
void SimSystemAudio::reset() {
  use_simulated_backend();
  std::lock_guard l(mu_);
  config_ = Config{};
  config_.enabled = true;
  built_ = 0;
}

void SimSystemAudio::set_enabled(bool enabled) {
  std::lock_guard l(mu_);
  config_.enabled = enabled;
}

void SimSystemAudio::set_taps_supported(bool supported) {
  std::lock_guard l(mu_);
  config_.supported = supported;
}

void SimSystemAudio::set_format(uint32_t sample_rate, uint32_t channels) {
  std::lock_guard l(mu_);
  config_.rate = sample_rate;
  config_.channels = channels;
}

void SimSystemAudio::set_signal(SimTapSignal signal) {
  std::lock_guard l(mu_);
  config_.signal = std::move(signal);
}

// The file is read before the lock is taken, and a failed read leaves the configuration unchanged.
// Rate and channels come from the file, so its samples play without resampling. Taps already
// running keep their own copy of the old signal.
Result<> SimSystemAudio::set_signal_wav(const std::filesystem::path& path) {
  auto sound = sound_file::read_sound_file(path);
  if (!sound) return fail("Cannot read {}: {}", path.string(), sound.error().message);
  std::lock_guard l(mu_);
  config_.rate = sound->rate;
  config_.channels = sound->channels;
  config_.signal = SimTapSignal{std::move(sound->samples), 0.f, 0.f};
  return {};
}

void SimSystemAudio::set_fast(bool fast) {
  std::lock_guard l(mu_);
  config_.fast = fast;
}
void SimSystemAudio::fail_create(bool fail) {
  std::lock_guard l(mu_);
  config_.fail_create = fail;
}
void SimSystemAudio::fail_initialize(bool fail) {
  std::lock_guard l(mu_);
  config_.fail_initialize = fail;
}
void SimSystemAudio::fail_start(bool fail) {
  std::lock_guard l(mu_);
  config_.fail_start = fail;
}

int SimSystemAudio::running_taps() const {
  std::lock_guard l(mu_);
  return running_;
}
int SimSystemAudio::taps_built() const {
  std::lock_guard l(mu_);
  return built_;
}

bool SimSystemAudio::wait_until_clip_done(std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // Without the second condition 0 >= 0 would hold before any clip had started. False means that
  // the limit passed first.
  return cv_.wait_for(l, limit, [&] { return clips_done_ >= clips_started_ && clips_started_ > 0; });
}

SimSystemAudio::Config SimSystemAudio::config() const {
  std::lock_guard l(mu_);
  return config_;
}

void SimSystemAudio::tap_started() {
  std::lock_guard l(mu_);
  ++running_;
  ++built_;
  if (!config_.signal.clip.empty()) ++clips_started_;
}
void SimSystemAudio::tap_stopped() {
  std::lock_guard l(mu_);
  --running_;
}
void SimSystemAudio::clip_done() {
  {
    std::lock_guard l(mu_);
    ++clips_done_;
  }
  // Notified after the lock is released, so a woken waiter does not block on it straight away.
  cv_.notify_all();
}

}  // namespace corvale::native::screen_capture
