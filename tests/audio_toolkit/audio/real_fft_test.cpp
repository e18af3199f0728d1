// The resampler's own transform against a direct DFT in double precision, at the sizes that take
// each of its code paths (first-stage lanes or not, a radix-2 stage left over or not), and back,
// in the baseline's lanes and in the wider ones where this processor has them, over inputs
// taken at each stride the wider lanes read in their own way and one they do not.
#include "audio_toolkit/audio/real_fft.h"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::audio {
namespace {

TEST(RealFft, MatchesTheDirectTransformAndInvertsIt) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  for (auto lanes : {RealFft::Lanes::Baseline, RealFft::Lanes::Avx2}) {
    for (size_t n : {16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u}) {
      for (size_t stride : {1u, 2u, 3u, 6u}) {
        RealFft fft(n, lanes);
        if (fft.lanes() != lanes) GTEST_SKIP() << "this processor has no AVX2 with FMA";
        SCOPED_TRACE(::testing::Message()
                     << n << " points, stride " << stride << ", lanes " << static_cast<int>(lanes));
        std::vector<float> x(n * stride);
        for (auto& v : x) v = u(rng);
        std::vector<float> re(n / 2 + 1), im(n / 2 + 1);
        fft.forward(x.data(), stride, re.data(), im.data());
        double worst = 0;
        for (size_t k = 0; k <= n / 2; ++k) {
          double r = 0, i = 0;
          for (size_t j = 0; j < n; ++j) {
            const double a = -2.0 * std::numbers::pi * static_cast<double>(j * k % n) / static_cast<double>(n);
            r += x[j * stride] * std::cos(a);
            i += x[j * stride] * std::sin(a);
          }
          worst = std::max(worst, std::hypot(r - re[k], i - im[k]));
        }
        // Rounding of float sums of n terms of size 1.
        EXPECT_LT(worst, 1e-6 * static_cast<double>(n)) << worst;

        std::vector<float> back(n);
        fft.inverse(re.data(), im.data(), back.data());
        for (size_t j = 0; j < n; ++j) ASSERT_NEAR(back[j] / static_cast<float>(n), x[j * stride], 1e-5f) << j;
      }
    }
  }
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio
