// Device-rate samples become 16 kHz frames of 480: counts, buffering, flushing, and a resampler
// that keeps the passband and removes what would alias.
#include "audio_toolkit/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/wav.h"

namespace corvale::audio_toolkit::audio {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::vector<std::vector<float>> frames;
  FrameResampler::Sink sink() {
    return [this](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
  }
  std::vector<float> joined() const {
    std::vector<float> all;
    for (auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

FrameResampler make(uint32_t rate) {
  auto r = FrameResampler::create(rate, 16000, 30ms);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Amplitude of the component at `hz` (least squares against sine and cosine).
double amplitude_at(const std::vector<float>& x, double hz, int rate, size_t from, size_t to) {
  double s = 0, c = 0;
  for (size_t i = from; i < to; ++i) {
    double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    s += x[i] * std::sin(ph);
    c += x[i] * std::cos(ph);
  }
  const double n = static_cast<double>(to - from);
  return 2.0 * std::hypot(s, c) / n;
}

TEST(FrameResampler, PassThroughAtSixteenKilohertz) {
  auto r = make(16000);
  EXPECT_FALSE(r.resampling());
  EXPECT_EQ(r.frame_samples(), 480u);
  Collected out;
  r.push_samples(std::vector<float>(960, 0.5f), out.sink());
  EXPECT_EQ(out.frames.size(), 2u);

  auto r2 = make(16000);
  Collected out2;
  r2.push_samples(std::vector<float>(1000, 0.5f), out2.sink());
  EXPECT_EQ(out2.frames.size(), 2u);
  EXPECT_EQ(r2.buffered_frame_samples(), 40u);
  for (auto& f : out2.frames) EXPECT_EQ(f.size(), 480u);
}

TEST(FrameResampler, FortyEightKilohertzWaitsForAFullBlock) {
  auto r = make(48000);
  Collected out;
  r.push_samples(std::vector<float>(1023, 0.1f), out.sink());
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(r.buffered_input_samples(), 1023u);
  EXPECT_EQ(r.buffered_frame_samples(), 0u);
  r.push_samples(std::vector<float>(1, 0.1f), out.sink());
  EXPECT_EQ(r.buffered_input_samples(), 0u);
  EXPECT_GT(r.buffered_frame_samples(), 0u);
}

TEST(FrameResampler, FlushPadsTheLastFrameWithZeros) {
  auto r = make(16000);
  Collected out;
  r.flush(out.sink());
  EXPECT_TRUE(out.frames.empty());  // nothing buffered, nothing emitted

  r.push_samples(std::vector<float>(100, 0.25f), out.sink());
  r.flush(out.sink());
  ASSERT_EQ(out.frames.size(), 1u);
  const auto& f = out.frames[0];
  ASSERT_EQ(f.size(), 480u);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(f[i], 0.25f);
  for (size_t i = 100; i < 480; ++i) ASSERT_EQ(f[i], 0.f);
  EXPECT_EQ(r.buffered_frame_samples(), 0u);
}

TEST(FrameResampler, StopKeepsTheLastSamplesAndAddsNoBlockOfSilence) {
  // A constant signal fed in uneven pieces: after the flush the output is as long as the input's
  // duration (the last frame filled up with zeros) and carries the signal to its very end, so the
  // last word of a dictation is not clipped by the resampler's internal delay.
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate);
    Collected out;
    const size_t n = static_cast<size_t>(rate) * 2 + 777;
    std::vector<float> x(n, 0.5f);
    for (size_t at = 0; at < n; at += 333)
      r.push_samples(std::span(x).subspan(at, std::min<size_t>(333, n - at)), out.sink());
    r.flush(out.sink());
    const size_t owed = static_cast<size_t>(std::llround(static_cast<double>(n) * 16000.0 / rate));
    EXPECT_EQ(out.frames.size(), (owed + 479) / 480);
    auto y = out.joined();
    ASSERT_GE(y.size(), owed);
    for (size_t i = 40; i + 40 < owed; ++i) ASSERT_NEAR(y[i], 0.5f, 0.02f) << i;  // edges ring, the rest is whole
    EXPECT_GT(y[owed - 2], 0.3f);                                                 // the end is still there
    for (size_t i = owed; i < y.size(); ++i) ASSERT_EQ(y[i], 0.f);
    EXPECT_EQ(r.buffered_input_samples(), 0u);
    EXPECT_EQ(r.buffered_frame_samples(), 0u);

    // The flush leaves the resampler clean: a second flush emits nothing, and the next recording
    // starts without the previous one's tail.
    Collected again;
    r.flush(again.sink());
    EXPECT_TRUE(again.frames.empty());
    r.push_samples(std::vector<float>(rate, 0.f), again.sink());
    r.flush(again.sink());
    for (float v : again.joined()) ASSERT_EQ(v, 0.f);
  }
}

TEST(FrameResampler, OutputIsAlignedWithTheInput) {
  // An impulse half a second in comes out half a second in: the filter's delay is compensated.
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto r = make(rate);
    std::vector<float> x(rate, 0.f);
    x[rate / 2] = 1.f;
    Collected out;
    r.push_samples(x, out.sink());
    r.flush(out.sink());
    auto y = out.joined();
    const auto peak = std::max_element(y.begin(), y.end()) - y.begin();
    EXPECT_NEAR(static_cast<double>(peak), 8000.0, 1.0);
  }
}

TEST(FrameResampler, KeepsThePassbandAndRemovesAliases) {
  struct Case {
    uint32_t rate;
    double hz;
    double expected;  // amplitude after resampling
  };
  const Case cases[] = {
      {48000, 1000, 0.5}, {44100, 1000, 0.5},  {48000, 7000, 0.5},
      {8000, 1500, 0.5},  {48000, 12000, 0.0},  // would fold to 4 kHz
      {44100, 9500, 0.0},                       // would fold to 6.5 kHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, tone " << c.hz);
    auto r = make(c.rate);
    Collected out;
    r.push_samples(corvale::testing::sine(c.hz, 0.5, 2.0, static_cast<int>(c.rate)), out.sink());
    auto y = out.joined();
    ASSERT_GT(y.size(), 16000u);
    // Skip the start-up transient; measure a whole second.
    const double seen = amplitude_at(y, c.expected > 0 ? c.hz : 16000 - std::fmod(c.hz, 16000.0), 16000, 4000, 20000);
    if (c.expected > 0) {
      EXPECT_NEAR(seen, c.expected, 0.01);
    } else {
      EXPECT_LT(corvale::testing::rms(y.data() + 4000, 16000), 0.005);
      EXPECT_LT(seen, 0.005);
    }
  }
}

// Tones swept through the pass band keep their level to 0.01 dB; tones swept through the stop
// band, which would fold back below 8 kHz (or, going up, mirror above the input's Nyquist), are
// taken down by at least 120 dB. The rates cover both transform paths and the zero-stuffed one.
// In the baseline's lanes and the widest this processor has (the same where it has no AVX2).
constexpr RealFft::Lanes kBothLanes[] = {RealFft::Lanes::Baseline, RealFft::Lanes::Avx2};

TEST(FftResampler, SweptTonesKeepThePassBandAndLoseTheStopBand) {
  constexpr double kIn = 0.5;
  RealFft::Lanes lanes{};
  // What a tone at `hz` becomes at 16 kHz: its level in dB, seen where it lands.
  auto level_db = [&lanes](uint32_t rate, double hz, double seen_at) {
    auto r = FftResampler::create(rate, 16000, lanes);
    EXPECT_TRUE(r.has_value());
    if (!r) return 0.0;
    // Whole cycles over the measured 1.5 s, so that a strong tone does not leak into the
    // measure of a weak one.
    hz = 2.0 * std::round(hz / 2.0);
    seen_at = 2.0 * std::round(seen_at / 2.0);
    auto y = (*r)->process(corvale::testing::sine(hz, kIn, 2.0, static_cast<int>(rate)));
    EXPECT_TRUE(y.has_value());
    if (!y) return 0.0;
    const std::vector<float> out(y->begin(), y->end());
    EXPECT_GT(out.size(), 28000u);
    if (out.size() <= 28000u) return 0.0;
    return 20.0 * std::log10(amplitude_at(out, seen_at, 16000, 4000, 28000) / kIn + 1e-30);
  };
  for (const auto lanes_now : kBothLanes)
  for (uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
    lanes = lanes_now;
    SCOPED_TRACE(::testing::Message() << rate << ", lanes " << static_cast<int>(lanes));
    const double nyquist = std::min(rate, 16000u) / 2.0;
    for (double hz = 100; hz <= 0.91 * nyquist; hz += 0.91 * nyquist / 9) {
      SCOPED_TRACE(::testing::Message() << "pass " << hz);
      EXPECT_NEAR(level_db(rate, hz, hz), 0.0, 0.01);
      if (rate < 16000) {
        EXPECT_LT(level_db(rate, hz, rate - hz), -120.0);  // its mirror image
      }
    }
    if (rate < 16000) continue;
    // Densely just past the edge, where the kernel's first side lobes are.
    std::vector<double> stop;
    for (double hz = 8010; hz < 8400; hz += 16) stop.push_back(hz);
    for (double hz = 8400; hz < rate / 2.0; hz += (rate / 2.0 - 8400) / 23) stop.push_back(hz);
    for (double hz : stop) {
      SCOPED_TRACE(::testing::Message() << "stop " << hz);
      const double folded = std::fmod(hz, 16000.0);
      EXPECT_LT(level_db(rate, hz, folded > 8000 ? 16000 - folded : folded), -120.0);
    }
  }
}

// How the input is cut changes nothing: odd pieces, single samples and one piece give the same
// samples bit for bit through finish(), and a finished resampler starts the next stream afresh.
// Up to 96 kHz, a stream's first 1024 samples already complete output, and no piece of output
// waits for more than 20 ms of input.
TEST(FftResampler, OutputDoesNotDependOnHowTheInputIsCut) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (uint32_t rate : {8000u, 11025u, 12000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> x(rate / 3 + 517);
    for (auto& v : x) v = u(rng);
    auto created = FftResampler::create(rate, 16000);
    ASSERT_TRUE(created.has_value());
    auto& r = **created;
    // Each piece through process(), the rest (possibly nothing) through finish().
    auto run = [&](const std::vector<size_t>& pieces, size_t keep_for_finish) {
      std::vector<float> y;
      std::span<const float> rest(x);
      for (size_t i = 0; rest.size() > keep_for_finish; ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], rest.size() - keep_for_finish);
        auto out = r.process(rest.first(n));
        EXPECT_TRUE(out.has_value());
        if (out) y.insert(y.end(), out->begin(), out->end());
        rest = rest.subspan(n);
      }
      auto out = r.finish(rest);
      EXPECT_TRUE(out.has_value());
      if (out) y.insert(y.end(), out->begin(), out->end());
      return y;
    };
    const auto whole = run({x.size()}, x.size());  // all of it in finish()
    EXPECT_EQ(whole.size(), static_cast<size_t>(std::llround(static_cast<double>(x.size()) * 16000.0 / rate)));
    struct Cut {
      std::vector<size_t> pieces;
      size_t keep_for_finish;
    };
    for (const Cut& cut : {Cut{{x.size()}, 0}, Cut{{1}, 0}, Cut{{333, 1, 1024, 7}, 0}, Cut{{4097, 13}, 5},
                           Cut{{r.hop_in() - 1, r.hop_in() + 1}, 1}}) {
      SCOPED_TRACE(::testing::Message() << cut.pieces.front() << " first, " << cut.keep_for_finish << " to finish");
      EXPECT_EQ(run(cut.pieces, cut.keep_for_finish), whole);
    }
    // Above 96 kHz the kernel's half alone is longer than 1024 samples; the next block completes.
    const size_t block = rate <= 96000 ? 1024 : 2048;
    auto first = r.process(std::span(x).first(block));
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->empty());
    (void)r.finish({});  // only leaves the resampler clean for the next rate

    // Fed a sample at a time, no output piece waits for more than 20 ms of input, the first one
    // of the stream included.
    size_t waited = 0, longest = 0, pieces = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      auto out = r.process(std::span(x).subspan(i, 1));
      ASSERT_TRUE(out.has_value());
      ++waited;
      if (!out->empty()) {
        longest = std::max(longest, waited);
        waited = 0;
        ++pieces;
      }
    }
    EXPECT_GT(pieces, 10u);
    EXPECT_LE(longest * 50, rate) << longest << " samples";
    (void)r.finish({});

    // The same holds for the frames the recorder takes.
    auto frames = [&](size_t piece) {
      auto fr = make(rate);
      Collected out;
      for (size_t at = 0; at < x.size(); at += piece)
        fr.push_samples(std::span(x).subspan(at, std::min(piece, x.size() - at)), out.sink());
      fr.flush(out.sink());
      return out.joined();
    };
    EXPECT_EQ(frames(7), frames(x.size()));
  }
}

// A sum of tones across the pass band comes out as the same tones sampled at 16 kHz: level, phase
// and timing together, at every rate a device may run at, those served within the 20 ms bound,
// the zero-stuffed 11.025 kHz, 384 kHz (whose kernel outgrows the usual frames) and rates whose
// step alone is longer than the bound (44.056 kHz, 7999 Hz), which must still record.
TEST(FftResampler, EveryRateGivesTheIdealSignal) {
  for (const auto lanes : kBothLanes)
  for (uint32_t rate :
       {7999u, 8000u, 11025u, 12000u, 22050u, 24000u, 32000u, 44056u, 44100u, 48000u, 96000u, 192000u, 384000u}) {
    SCOPED_TRACE(::testing::Message() << rate << ", lanes " << static_cast<int>(lanes));
    auto r = FftResampler::create(rate, 16000, lanes);
    ASSERT_TRUE(r.has_value());
    const double top = 0.9 * std::min(rate, 16000u) / 2.0;
    std::vector<double> hz, phase;
    for (int k = 0; k < 8; ++k) {
      hz.push_back(60.0 + (top - 60.0) * k / 7.0);
      phase.push_back(0.7 * k);
    }
    auto ideal = [&](double t) {
      double s = 0;
      for (size_t k = 0; k < hz.size(); ++k) s += 0.1 * std::sin(2.0 * std::numbers::pi * hz[k] * t + phase[k]);
      return s;
    };
    std::vector<float> x(rate);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(ideal(static_cast<double>(i) / rate));
    auto y = (*r)->finish(x);
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(y->size(), 16000u);
    double err = 0, sig = 0;
    for (size_t j = 2000; j < 14000; ++j) {
      const double want = ideal(static_cast<double>(j) / 16000.0);
      err += ((*y)[j] - want) * ((*y)[j] - want);
      sig += want * want;
    }
    EXPECT_LT(10.0 * std::log10(err / sig), -80.0);
  }
}

// The baseline's lanes, which a processor without AVX2 and FMA runs, give what the wide ones
// give, to float rounding, at every rate on the power-of-two transforms.
TEST(FftResampler, BaselineLanesGiveWhatTheWideOnesGive) {
  if (RealFft::best_lanes() != RealFft::Lanes::Avx2) GTEST_SKIP() << "this processor has no AVX2 with FMA";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (uint32_t rate : {8000u, 32000u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> x(rate);
    for (auto& v : x) v = u(rng);
    std::vector<std::vector<float>> out;
    for (const auto lanes : kBothLanes) {
      auto r = FftResampler::create(rate, 16000, lanes);
      ASSERT_TRUE(r.has_value());
      auto y = (*r)->finish(x);
      ASSERT_TRUE(y.has_value());
      out.emplace_back(y->begin(), y->end());
    }
    ASSERT_EQ(out[0].size(), 16000u);
    ASSERT_EQ(out[0].size(), out[1].size());
    float worst = 0;
    for (size_t j = 0; j < out[0].size(); ++j) worst = std::max(worst, std::abs(out[0][j] - out[1][j]));
    EXPECT_LT(worst, 1e-5f);
    EXPECT_NE(out[0], out[1]) << "the two runs took the same lanes";
  }
}

TEST(FrameResampler, RefusesFramesShorterThanOneSample) {
  // 31.25 µs at 16 kHz is exactly half a sample, which rounds away from zero.
  auto half = FrameResampler::create(16000, 16000, std::chrono::nanoseconds(31250));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->frame_samples(), 1u);
  auto below = FrameResampler::create(16000, 16000, std::chrono::nanoseconds(31249));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message, "frame duration too short");
  auto zero = FrameResampler::create(48000, 16000, 0ms);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "frame duration too short");
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio
