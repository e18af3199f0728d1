// The level meter: its band table, when it answers, and the dB-to-level arithmetic on a tone whose
// spectrum is known in closed form.
#include "audio_toolkit/audio/visualizer.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/wav.h"

namespace corvale::audio_toolkit::audio {
namespace {

AudioVisualiser meter(uint32_t rate = 16000, size_t bands = 16) {
  return AudioVisualiser(rate, 512, bands, 80.f, 4000.f);
}

TEST(AudioVisualiser, BandTableAtSixteenKilohertz) {
  auto v = meter();
  const auto& b = v.bands();
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[0], (std::pair<size_t, size_t>{2, 3}));  // 80 Hz / 31.25 Hz per bin
  EXPECT_EQ(b[15].second, 128u);                       // 4000 Hz
  for (const auto& [start, end] : b) EXPECT_LT(start, end);
  for (size_t j = 1; j < b.size(); ++j) EXPECT_GE(b[j].second - b[j].first, b[j - 1].second - b[j - 1].first - 1);
}

TEST(AudioVisualiser, LowRateMovesTheTopBandToNyquist) {
  auto v = meter(6000);
  EXPECT_EQ(v.bands().back().second, 256u);  // N / 2: max_freq fell to 3000 Hz
  auto levels = v.feed(corvale::testing::sine(2900, 0.5, 512.0 / 6000, 6000));
  ASSERT_TRUE(levels.has_value());
  EXPECT_GT(levels->back(), 0.f);  // the top band is still measured
}

TEST(AudioVisualiser, AnswersOncePerWindowAndDropsTheRest) {
  auto v = meter();
  EXPECT_FALSE(v.feed(std::vector<float>(511, 0.1f)).has_value());
  auto one = v.feed(std::vector<float>(1, 0.1f));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 16u);
  EXPECT_EQ(v.pending(), 0u);

  EXPECT_TRUE(v.feed(std::vector<float>(1000, 0.1f)).has_value());
  EXPECT_EQ(v.pending(), 0u);  // the 488 beyond the window are not carried over
  EXPECT_FALSE(v.feed(std::vector<float>(300, 0.1f)).has_value());
  v.reset();
  EXPECT_EQ(v.pending(), 0u);
}

TEST(AudioVisualiser, SilenceAndConstantsGiveZeros) {
  for (float value : {0.f, 0.7f, -1.f}) {
    auto v = meter();
    auto levels = v.feed(std::vector<float>(512, value));
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(*levels, std::vector<float>(16, 0.f)) << value;
  }
}

TEST(AudioVisualiser, FullScaleStaysWithinOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  std::vector<float> noise(512);
  for (auto& s : noise) s = d(rng);
  for (const auto& x : {noise, corvale::testing::sine(1000, 1.0, 512.0 / 16000, 16000)}) {
    auto v = meter();
    auto levels = v.feed(x);
    ASSERT_TRUE(levels.has_value());
    for (float l : *levels) {
      EXPECT_GE(l, 0.f);
      EXPECT_LE(l, 1.f);
    }
    EXPECT_GT(*std::max_element(levels->begin(), levels->end()), 0.5f);
  }
}

TEST(AudioVisualiser, ToneLevelMatchesTheDecibelScale) {
  // A tone centred on bin 2 (62.5 Hz) under a periodic Hann window has |X[2]| = A·N/4, so band 0
  // (bins [2, 3), never smoothed) reads 20·log10(A/4) dB.
  for (double a : {0.01, 0.02, 0.05}) {
    auto v = meter();
    auto levels = v.feed(corvale::testing::sine(62.5, a, 512.0 / 16000, 16000));
    ASSERT_TRUE(levels.has_value());
    const double db = 20.0 * std::log10(a / 4.0);
    const double expected = std::pow(1.3 * std::clamp((db + 55.0) / 47.0, 0.0, 1.0), 0.7);
    EXPECT_NEAR((*levels)[0], std::min(expected, 1.0), 1e-4) << a;
  }
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio
