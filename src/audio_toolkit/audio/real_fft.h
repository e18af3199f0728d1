#pragma once
// Real transforms of power-of-two sizes for the resampler's common rates, about three times the
// speed of kissfft's on this hardware: a self-sorting (Stockham) radix-4 complex transform over
// split real and imaginary arrays, in lanes, wrapped in the usual half-size real transform. The
// lanes are the baseline's four (SSE) or, where the processor has AVX2 and FMA, eight with fused
// multiply-adds (real_fft_avx2.h), chosen at run time. Owned by one resampler; not for use from
// two threads at once (it holds scratch).
#include <cstddef>
#include <vector>

namespace corvale::audio_toolkit::audio {

class RealFft {
 public:
  enum class Lanes { Baseline, Avx2 };
  // The widest this processor runs.
  static Lanes best_lanes();

  // n: a power of two, at least 16. Lanes::Avx2 where the processor lacks it runs the baseline.
  explicit RealFft(size_t n, Lanes lanes = best_lanes());
  static bool supports(size_t n) { return n >= 16 && (n & (n - 1)) == 0; }
  size_t size() const { return n_; }
  Lanes lanes() const { return lanes_; }

  // X[k] = Σ x[j·stride] e^{-2πi jk/n} for k = 0..n/2 into re and im (n/2 + 1 each).
  void forward(const float* x, size_t stride, float* re, float* im);
  // x[j] = Σ over all n bins of X[k] e^{+2πi jk/n}, unnormalised, from the bins 0..n/2 of a real
  // signal (the imaginary parts of bins 0 and n/2 are ignored).
  void inverse(const float* re, const float* im, float* x);

 private:
  // Transforms a_re/a_im (n/2 points) in place of either buffer pair; answers the pair holding
  // the result (the a pair or the b pair).
  bool complex_forward();

  size_t n_, h_;
  Lanes lanes_;
  std::vector<float> a_re_, a_im_, b_re_, b_im_;
  // Per radix-4 stage, the twiddles W^p, W^2p, W^3p of that stage's length (p below a quarter of
  // it), one after another; the stages follow each other.
  std::vector<float> stage_re_, stage_im_;
  std::vector<float> post_re_, post_im_;  // e^{-2πi k/n}, k = 0..n/2
};

}  // namespace corvale::audio_toolkit::audio
