// Capture-side costs: the Silero step per 30 ms frame, and 48 kHz stereo to 16 kHz mono frames.
// Real-time factors are audio seconds handled per second of compute on one thread; the resampler
// is also reported as a ratio to libsoxr doing the same conversion in the same run.
// The program loads the runtime itself on its first session; this bench links it and says so.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT
#include <soxr.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_toolkit/audio/recorder.h"
#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/vad/silero.h"
#include "pairs.h"
#include "resident_memory.h"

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

// The same model and frames through ONNX Runtime's API alone: one session with the same options,
// tensors created once over fixed buffers, the state copied back as the model's loop needs.
class DirectSilero {
 public:
  explicit DirectSilero(const std::filesystem::path& model) {
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(1);
    so.SetInterOpNumThreads(1);
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session_ = Ort::Session(env_, model.c_str(), so);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t in_shape[] = {1, 480}, sr_shape[] = {1}, state_shape[] = {2, 1, 64}, p_shape[] = {1, 1};
    inputs_.push_back(Ort::Value::CreateTensor<float>(mem, frame_.data(), frame_.size(), in_shape, 2));
    inputs_.push_back(Ort::Value::CreateTensor<int64_t>(mem, &sr_, 1, sr_shape, 1));
    inputs_.push_back(Ort::Value::CreateTensor<float>(mem, h_.data(), h_.size(), state_shape, 3));
    inputs_.push_back(Ort::Value::CreateTensor<float>(mem, c_.data(), c_.size(), state_shape, 3));
    outputs_.push_back(Ort::Value::CreateTensor<float>(mem, &p_, 1, p_shape, 2));
    outputs_.push_back(Ort::Value::CreateTensor<float>(mem, hn_.data(), hn_.size(), state_shape, 3));
    outputs_.push_back(Ort::Value::CreateTensor<float>(mem, cn_.data(), cn_.size(), state_shape, 3));
  }
  float step(std::span<const float> frame) {
    std::copy(frame.begin(), frame.end(), frame_.begin());
    static const char* const in_names[] = {"input", "sr", "h", "c"};
    static const char* const out_names[] = {"output", "hn", "cn"};
    session_.Run(Ort::RunOptions{nullptr}, in_names, inputs_.data(), 4, out_names, outputs_.data(), 3);
    h_ = hn_;
    c_ = cn_;
    return p_;
  }

 private:
  struct Api {
    Api() { Ort::InitApi(); }
  } api_;  // before the first member that calls the runtime
  Ort::Env env_{ORT_LOGGING_LEVEL_ERROR, "bench"};
  Ort::Session session_{nullptr};
  std::array<float, 480> frame_{};
  std::array<float, 128> h_{}, c_{}, hn_{}, cn_{};
  int64_t sr_ = 16000;
  float p_ = 0;
  std::vector<Ort::Value> inputs_, outputs_;
};

// Our Vad step against the direct one in short alternating rounds (50 frames a side), so that
// a disturbance of the loaded machine seldom falls on one side of a pair only; and the direct
// step against a second direct session (A/A), whose ratio shows what the noise alone makes.
void BM_SileroVsDirect(benchmark::State& state) {
  const auto model = resources() / "models/silero_vad_v4.onnx";
  auto v = vad::SileroVad::create(model, 0.3f);
  if (!v) {
    state.SkipWithError(v.error().message.c_str());
    return;
  }
  DirectSilero direct(model), control(model);
  const auto audio_in = signal(480 * 100, 16000, 1);
  constexpr size_t kFrames = 50;
  auto frames = [&](auto step) {
    return [&audio_in, step]() mutable {
      for (size_t f = 0; f < kFrames; ++f)
        benchmark::DoNotOptimize(step(std::span(audio_in).subspan((f % 100) * 480, 480)));
    };
  };
  auto ours = frames([&](std::span<const float> f) { return *(*v)->vad_model.compute(f); });
  auto theirs = frames([&](std::span<const float> f) { return direct.step(f); });
  auto again = frames([&](std::span<const float> f) { return control.step(f); });
  for (int warm = 0; warm < 3; ++warm) ours(), theirs(), again();
  // The two comparisons take turns in blocks of ten pairs, so that both see the same machine.
  corvale::bench::Pairs pairs, aa;
  for (auto _ : state) {
    for (int block = 0; block < 30; ++block) {
      corvale::bench::append(pairs, corvale::bench::run_pairs(10, ours, theirs));
      corvale::bench::append(aa, corvale::bench::run_pairs(10, again, theirs));
    }
  }
  state.counters["ours_us_per_frame"] = corvale::bench::spread(pairs.candidate_s).median / kFrames * 1e6;
  state.counters["direct_us_per_frame"] = corvale::bench::spread(pairs.reference_s).median / kFrames * 1e6;
  corvale::bench::report_ratio(state, "to_direct", pairs);
  const auto s = corvale::bench::spread(aa.ratios);
  state.counters["aa_control_ratio"] = s.median;
  state.counters["aa_control_ratio_q1"] = s.q1;
  state.counters["aa_control_ratio_q3"] = s.q3;
}
BENCHMARK(BM_SileroVsDirect)->Unit(benchmark::kMillisecond)->Iterations(1);

// The least attenuation over tones swept from just past 8 kHz to 24 kHz at 48 kHz, each seen
// where it folds to; `convert` turns two seconds of input into 16 kHz output.
template <class Convert>
double stop_band_db(Convert convert) {
  double worst = -400;
  for (double hz = 8010; hz < 24000; hz += hz < 8400 ? 16 : 400) {
    hz = 2 * std::round(hz / 2);  // whole cycles over the measured 1.5 s
    std::vector<float> x(96000);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000));
    const std::vector<float> y = convert(x);
    if (y.size() < 28000) return 0;
    const double folded = std::fmod(hz, 16000.0), at = folded > 8000 ? 16000 - folded : folded;
    double s = 0, c = 0;
    for (size_t i = 4000; i < 28000; ++i) {
      const double ph = 2 * std::numbers::pi * at * static_cast<double>(i) / 16000;
      s += y[i] * std::sin(ph);
      c += y[i] * std::cos(ph);
    }
    worst = std::max(worst, 20 * std::log10(2 * std::hypot(s, c) / 24000 / 0.5 + 1e-30));
  }
  return worst;
}

soxr_t make_soxr() {
  soxr_error_t err = nullptr;
  auto q = soxr_quality_spec(SOXR_HQ, 0);
  return soxr_create(48000, 16000, 1, &err, nullptr, &q, nullptr);
}

// One second of 48 kHz stereo f32 in 10 ms device blocks: mix-down plus frame resampling, against
// libsoxr (high quality) on the same mono blocks, in alternating rounds; and the stop band of both.
void BM_Resample48kStereo(benchmark::State& state) {
  const auto stereo = signal(48000, 48000, 2);
  auto r = audio::FrameResampler::create(48000, 16000, std::chrono::milliseconds(30));
  std::vector<float> mono;
  size_t frames_out = 0;
  const audio::FrameResampler::Sink sink = [&](std::span<const float> f) { frames_out += f.size() / 480; };
  auto ours = [&] {
    for (size_t b = 0; b < 100; ++b) {
      audio::recorder::mix_down(
          {corvale::audio_toolkit::audio::device::SampleFormat::F32, stereo.data() + b * 960, 960}, 2, mono);
      r->push_samples(mono, sink);
    }
  };
  soxr_t sx = make_soxr();
  std::vector<float> out(2048);
  auto theirs = [&] {
    for (size_t b = 0; b < 100; ++b) {
      audio::recorder::mix_down(
          {corvale::audio_toolkit::audio::device::SampleFormat::F32, stereo.data() + b * 960, 960}, 2, mono);
      size_t idone = 0, odone = 0;
      soxr_process(sx, mono.data(), mono.size(), &idone, out.data(), out.size(), &odone);
      benchmark::DoNotOptimize(odone);
    }
  };
  for (int warm = 0; warm < 3; ++warm) ours(), theirs();
  corvale::bench::Pairs pairs;
  for (auto _ : state) pairs = corvale::bench::run_pairs(61, ours, theirs);
  soxr_delete(sx);
  benchmark::DoNotOptimize(frames_out);

  state.counters["realtime_factor"] = 1.0 / corvale::bench::spread(pairs.candidate_s).median;
  state.counters["soxr_realtime_factor"] = 1.0 / corvale::bench::spread(pairs.reference_s).median;
  corvale::bench::report_ratio(state, "to_soxr", pairs);
  state.counters["stopband_db"] = stop_band_db([](const std::vector<float>& x) {
    auto fft = audio::FftResampler::create(48000, 16000);
    auto y = (*fft)->finish(x);
    return std::vector<float>(y->begin(), y->end());
  });
  state.counters["soxr_stopband_db"] = stop_band_db([](const std::vector<float>& x) {
    soxr_t s = make_soxr();
    std::vector<float> y(40000);
    size_t idone = 0, odone = 0, tail = 0;
    soxr_process(s, x.data(), x.size(), &idone, y.data(), y.size(), &odone);
    soxr_process(s, nullptr, 0, nullptr, y.data() + odone, y.size() - odone, &tail);
    soxr_delete(s);
    y.resize(odone + tail);
    return y;
  });
}
BENCHMARK(BM_Resample48kStereo)->Unit(benchmark::kMillisecond)->Iterations(1);

// The stop of a retained hour: sixty chunk files of a minute, and half a minute still in memory,
// gathered into the one buffer the stop answers. The peak resident memory the stop adds is set
// beside the audio's own size (the goal is at most 1.0), and its time beside reading the same
// files into one buffer of the right size just before (both from the page cache); medians over
// rounds, each recorded afresh.
void BM_RecorderStopHour(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("corvale_stop_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto minute = signal(audio::recorder::kChunkSamples, 16000, 1);
  auto record = [&](audio::recorder::Retention& r) {
    audio::recorder::renew_at_start(r, true, root);
    for (int m = 0; m < 60; ++m) {
      r.retained = minute;
      audio::recorder::save_chunk(r);
    }
    r.retained.assign(minute.begin(), minute.begin() + static_cast<std::ptrdiff_t>(minute.size() / 2));
  };
  constexpr int kRounds = 5;
  std::vector<double> peak_mib, stop_s, plain_s, time_ratios;
  double audio_mib = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      audio::recorder::Retention r;
      record(r);
      if (r.chunks.chunk_paths.size() != 60) {
        state.SkipWithError("the chunk files were not written");
        break;
      }
      // Reference: the same files read into one buffer of the right size, nothing more.
      double plain = 0;
      {
        const auto t0 = Clock::now();
        std::vector<float> all(60 * minute.size() + r.retained.size());
        size_t at = 0;
        for (const auto& p : r.chunks.chunk_paths) {
          std::ifstream in(p, std::ios::binary);
          in.read(reinterpret_cast<char*>(all.data() + at), static_cast<std::streamsize>(minute.size() * 4));
          at += minute.size();
        }
        std::copy(r.retained.begin(), r.retained.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
        benchmark::DoNotOptimize(all.data());
        plain = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      const long before = corvale::bench::status_kib("VmRSS");
      // The peak must really start again from here, or the figure would be the recording's.
      if (!corvale::bench::reset_peak() || corvale::bench::status_kib("VmHWM") > before + 4096) {
        state.SkipWithError("the kernel does not reset the peak resident size");
        break;
      }
      const auto t0 = Clock::now();
      auto all = audio::recorder::gather_at_stop(r);
      const double stop = std::chrono::duration<double>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(all.data());
      audio_mib = static_cast<double>(all.size() * sizeof(float)) / (1 << 20);
      peak_mib.push_back(static_cast<double>(corvale::bench::status_kib("VmHWM") - before) / 1024.0);
      stop_s.push_back(stop);
      plain_s.push_back(plain);
      time_ratios.push_back(plain > 0 ? stop / plain : 0);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (peak_mib.empty()) return;
  const double peak = corvale::bench::spread(peak_mib).median;
  state.counters["audio_MiB"] = audio_mib;
  state.counters["stop_peak_growth_MiB"] = peak;
  state.counters["peak_to_audio_ratio"] = audio_mib > 0 ? peak / audio_mib : 0;
  state.counters["stop_ms"] = corvale::bench::spread(stop_s).median * 1e3;
  state.counters["plain_read_ms"] = corvale::bench::spread(plain_s).median * 1e3;
  const auto s = corvale::bench::spread(time_ratios);
  state.counters["stop_to_plain_read_ratio"] = s.median;
  state.counters["stop_to_plain_read_ratio_q1"] = s.q1;
  state.counters["stop_to_plain_read_ratio_q3"] = s.q3;
  state.counters["rounds"] = static_cast<double>(time_ratios.size());
}
BENCHMARK(BM_RecorderStopHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
