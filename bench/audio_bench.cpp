// Capture-side costs: the Silero step per 30 ms frame, and 48 kHz stereo to 16 kHz mono frames.
// Real-time factors are audio seconds handled per second of compute on one thread; the resampler
// is also reported as a ratio to libsoxr doing the same conversion in the same run.
#include <soxr.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_toolkit/audio/recorder.h"
#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/vad/silero.h"

namespace {

namespace audio = corvale::audio_toolkit::audio;
namespace vad = corvale::audio_toolkit::vad;
using Clock = std::chrono::steady_clock;

std::filesystem::path resources() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "resources";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path() / "resources";
}

// A voice-like test signal: a few harmonics with noise, so the model does real work.
std::vector<float> signal(size_t n, int rate, int channels) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 0.02f);
  std::vector<float> out(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    float v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                 0.15 * std::sin(2 * std::numbers::pi * 540 * t)) +
              noise(rng);
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

void BM_SileroFrame(benchmark::State& state) {
  auto v = vad::SileroVad::create(resources() / "models/silero_vad_v4.onnx", 0.3f);
  if (!v) {
    state.SkipWithError(v.error().message.c_str());
    return;
  }
  const auto audio_in = signal(480 * 100, 16000, 1);
  size_t frame = 0;
  for (auto _ : state) {
    auto p = (*v)->vad_model.compute(std::span(audio_in).subspan((frame++ % 100) * 480, 480));
    benchmark::DoNotOptimize(p);
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] = benchmark::Counter(frames * 0.030, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SileroFrame)->Unit(benchmark::kMicrosecond);

// One second of 48 kHz stereo f32 in 10 ms device blocks: mix-down plus frame resampling.
void BM_Resample48kStereo(benchmark::State& state) {
  const auto stereo = signal(48000, 48000, 2);
  auto r = audio::FrameResampler::create(48000, 16000, std::chrono::milliseconds(30));
  std::vector<float> mono;
  size_t frames_out = 0;
  const audio::FrameResampler::Sink sink = [&](std::span<const float> f) { frames_out += f.size() / 480; };
  auto one_second = [&] {
    for (size_t b = 0; b < 100; ++b) {
      audio::recorder::mix_down(
          {corvale::audio_toolkit::audio::device::SampleFormat::F32, stereo.data() + b * 960, 960}, 2, mono);
      r->push_samples(mono, sink);
    }
  };
  auto start = Clock::now();
  for (auto _ : state) one_second();
  const double ours =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(frames_out);

  // Reference: libsoxr (high quality) on the same mono blocks.
  soxr_error_t err = nullptr;
  auto q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t sx = soxr_create(48000, 16000, 1, &err, nullptr, &q, nullptr);
  std::vector<float> out(2048);
  const int ref_seconds = 20;
  auto ref_start = Clock::now();
  for (int s = 0; s < ref_seconds; ++s)
    for (size_t b = 0; b < 100; ++b) {
      audio::recorder::mix_down(
          {corvale::audio_toolkit::audio::device::SampleFormat::F32, stereo.data() + b * 960, 960}, 2, mono);
      size_t idone = 0, odone = 0;
      soxr_process(sx, mono.data(), mono.size(), &idone, out.data(), out.size(), &odone);
      benchmark::DoNotOptimize(odone);
    }
  const double soxr_time = std::chrono::duration<double>(Clock::now() - ref_start).count() / ref_seconds;
  soxr_delete(sx);

  state.counters["realtime_factor"] = 1.0 / ours;
  state.counters["soxr_realtime_factor"] = 1.0 / soxr_time;
  state.counters["time_ratio_to_soxr"] = ours / soxr_time;
}
BENCHMARK(BM_Resample48kStereo)->Unit(benchmark::kMillisecond);

}  // namespace
