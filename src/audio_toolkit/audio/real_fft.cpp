/*
 * Computes real transforms of n points through a complex one of h_ = n/2 points, with even samples
 * as real parts and odd samples as imaginary parts. forward packs the samples, runs
 * complex_forward and splits the result into bins; inverse joins bins into the packed form and
 * runs the same complex_forward on its conjugate. Both fill the a buffers first and then read
 * whichever pair complex_forward names. Where an AVX2 helper answers an index, the narrower loops
 * go on from there.
 */
#include "audio_toolkit/audio/real_fft.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "audio_toolkit/audio/real_fft_avx2.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace corvale::audio_toolkit::audio {

namespace {

// One radix-4 butterfly of the forward transform on lane values; T is float or __m128.
template <class T>
struct Butterfly {
  T r0, i0, r1, i1, r2, i2, r3, i3;
};

// The twiddles are applied to the outputs, after the sums and differences; output 0 needs none.
// With unit twiddles the real inputs 1, 2, 3, 4 give a + c = 4, b + d = 6, a - c = -2 and b - d =
// -2, hence outputs 10, -2 + 2i, -2 and -2 - 2i.
template <class T, class Mul>
Butterfly<T> radix4(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di, T w1r, T w1i, T w2r, T w2i, T w3r, T w3i, Mul mul) {
  const T apc_r = ar + cr, apc_i = ai + ci, amc_r = ar - cr, amc_i = ai - ci;
  const T bpd_r = br + dr, bpd_i = bi + di, bmd_r = br - dr, bmd_i = bi - di;
  // (a - c) - i(b - d) and (a - c) + i(b - d)
  const T x1r = amc_r + bmd_i, x1i = amc_i - bmd_r;
  const T x3r = amc_r - bmd_i, x3i = amc_i + bmd_r;
  const T x2r = apc_r - bpd_r, x2i = apc_i - bpd_i;
  return {apc_r + bpd_r,
          apc_i + bpd_i,
          mul(x1r, w1r) - mul(x1i, w1i),
          mul(x1r, w1i) + mul(x1i, w1r),
          mul(x2r, w2r) - mul(x2i, w2i),
          mul(x2r, w2i) + mul(x2i, w2r),
          mul(x3r, w3r) - mul(x3i, w3i),
          mul(x3r, w3i) + mul(x3i, w3r)};
}

}  // namespace

RealFft::Lanes RealFft::best_lanes() { return avx2::supported() ? Lanes::Avx2 : Lanes::Baseline; }

// The size is not checked here, so it must already satisfy supports().
RealFft::RealFft(size_t n, Lanes lanes) : n_(n), h_(n / 2), lanes_(avx2::supported() ? lanes : Lanes::Baseline) {
  a_re_.resize(h_);
  a_im_.resize(h_);
  b_re_.resize(h_);
  b_im_.resize(h_);
  // For n = 32, h_ is 16 and the stages have lengths 16 and 4, taking 12 and 3 twiddles. For n =
  // 16, h_ is 8 and there is one stage of length 8 with 6 twiddles; the remaining factor of two
  // needs no table.
  for (size_t len = h_; len >= 4; len /= 4) {
    const size_t n0 = len / 4, at = stage_re_.size();
    stage_re_.resize(at + 3 * n0);
    stage_im_.resize(at + 3 * n0);
    for (size_t p = 0; p < n0; ++p) {
      for (size_t r = 1; r <= 3; ++r) {
        // Angles are worked out in double and only the cosine and sine are narrowed, so the
        // rounding does not grow with r * p.
        const double a = -2.0 * std::numbers::pi * static_cast<double>(r * p) / static_cast<double>(len);
        stage_re_[at + (r - 1) * n0 + p] = static_cast<float>(std::cos(a));
        stage_im_[at + (r - 1) * n0 + p] = static_cast<float>(std::sin(a));
      }
    }
  }
  post_re_.resize(h_ + 1);
  post_im_.resize(h_ + 1);
  for (size_t k = 0; k <= h_; ++k) {
    const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_);
    post_re_[k] = static_cast<float>(std::cos(a));
    post_im_[k] = static_cast<float>(std::sin(a));
  }
}

// Each stage reads one buffer pair and writes the other, which puts the result in natural order
// without a bit-reversal pass but destroys the input. The side it ends on depends on the number of
// stages: h_ = 16 takes two and ends in a (true), h_ = 64 takes three and ends in b (false).
bool RealFft::complex_forward() {
  float *xr = a_re_.data(), *xi = a_im_.data(), *yr = b_re_.data(), *yi = b_im_.data();
#if defined(__x86_64__)
  if (lanes_ == Lanes::Avx2) return avx2::complex_forward(h_, stage_re_.data(), stage_im_.data(), xr, xi, yr, yi);
#endif
  bool in_a = true;
  size_t s = 1, twiddles = 0;
  const auto smul = [](float a, float b) { return a * b; };
  // len * s stays equal to h_: the sub-transforms shrink by four while the stride between their
  // elements grows by four. The twiddle offset must advance by 3 * n0 in step with the
  // constructor's layout.
  for (size_t len = h_; len >= 4; len /= 4, s *= 4) {
    const size_t n0 = len / 4;
    const float* wr = stage_re_.data() + twiddles;
    const float* wi = stage_im_.data() + twiddles;
    twiddles += 3 * n0;
    const float *sr = in_a ? xr : yr, *si = in_a ? xi : yi;
    float *dr = in_a ? yr : xr, *di = in_a ? yi : xi;
#if defined(__SSE__)
    const auto vmul = [](__m128 a, __m128 b) { return _mm_mul_ps(a, b); };
    // From the second stage on, s is a multiple of four, so the q loop has no remainder. The
    // twiddles depend on p alone and are therefore spread over all four lanes.
    if (s >= 4) {
      for (size_t p = 0; p < n0; ++p) {
        const __m128 w1r = _mm_set1_ps(wr[p]), w1i = _mm_set1_ps(wi[p]);
        const __m128 w2r = _mm_set1_ps(wr[n0 + p]), w2i = _mm_set1_ps(wi[n0 + p]);
        const __m128 w3r = _mm_set1_ps(wr[2 * n0 + p]), w3i = _mm_set1_ps(wi[2 * n0 + p]);
        const size_t ia = s * p, ib = s * (p + n0), ic = s * (p + 2 * n0), id = s * (p + 3 * n0);
        const size_t o = s * 4 * p;
        for (size_t q = 0; q < s; q += 4) {
          const auto b =
              radix4<__m128>(_mm_loadu_ps(sr + ia + q), _mm_loadu_ps(si + ia + q), _mm_loadu_ps(sr + ib + q),
                             _mm_loadu_ps(si + ib + q), _mm_loadu_ps(sr + ic + q), _mm_loadu_ps(si + ic + q),
                             _mm_loadu_ps(sr + id + q), _mm_loadu_ps(si + id + q), w1r, w1i, w2r, w2i, w3r, w3i, vmul);
          _mm_storeu_ps(dr + o + q, b.r0);
          _mm_storeu_ps(di + o + q, b.i0);
          _mm_storeu_ps(dr + o + s + q, b.r1);
          _mm_storeu_ps(di + o + s + q, b.i1);
          _mm_storeu_ps(dr + o + 2 * s + q, b.r2);
          _mm_storeu_ps(di + o + 2 * s + q, b.i2);
          _mm_storeu_ps(dr + o + 3 * s + q, b.r3);
          _mm_storeu_ps(di + o + 3 * s + q, b.i3);
        }
      }
    } else if (n0 % 4 == 0) {
      // The first stage (stride 1): four butterflies at once along p, their outputs transposed
      // into place.
      for (size_t p = 0; p < n0; p += 4) {
        auto b = radix4<__m128>(_mm_loadu_ps(sr + p), _mm_loadu_ps(si + p), _mm_loadu_ps(sr + p + n0),
                                _mm_loadu_ps(si + p + n0), _mm_loadu_ps(sr + p + 2 * n0), _mm_loadu_ps(si + p + 2 * n0),
                                _mm_loadu_ps(sr + p + 3 * n0), _mm_loadu_ps(si + p + 3 * n0), _mm_loadu_ps(wr + p),
                                _mm_loadu_ps(wi + p), _mm_loadu_ps(wr + n0 + p), _mm_loadu_ps(wi + n0 + p),
                                _mm_loadu_ps(wr + 2 * n0 + p), _mm_loadu_ps(wi + 2 * n0 + p), vmul);
        // Before the transpose, b.r0 holds output 0 of four neighbouring butterflies; afterwards
        // it holds outputs 0 to 3 of butterfly p, which belong side by side from 4 * p.
        _MM_TRANSPOSE4_PS(b.r0, b.r1, b.r2, b.r3);
        _MM_TRANSPOSE4_PS(b.i0, b.i1, b.i2, b.i3);
        _mm_storeu_ps(dr + 4 * p, b.r0);
        _mm_storeu_ps(dr + 4 * p + 4, b.r1);
        _mm_storeu_ps(dr + 4 * p + 8, b.r2);
        _mm_storeu_ps(dr + 4 * p + 12, b.r3);
        _mm_storeu_ps(di + 4 * p, b.i0);
        _mm_storeu_ps(di + 4 * p + 4, b.i1);
        _mm_storeu_ps(di + 4 * p + 8, b.i2);
        _mm_storeu_ps(di + 4 * p + 12, b.i3);
      }
    } else
#endif
    {
      // Without SSE this loop does every stage. With SSE it is left with the first stage of h_ =
      // 8, where n0 = 2 is too few to fill four lanes.
      for (size_t p = 0; p < n0; ++p) {
        for (size_t q = 0; q < s; ++q) {
          const size_t ia = q + s * p, ib = q + s * (p + n0), ic = q + s * (p + 2 * n0), id = q + s * (p + 3 * n0);
          const auto b = radix4<float>(sr[ia], si[ia], sr[ib], si[ib], sr[ic], si[ic], sr[id], si[id], wr[p], wi[p],
                                       wr[n0 + p], wi[n0 + p], wr[2 * n0 + p], wi[2 * n0 + p], smul);
          const size_t o = q + s * 4 * p;
          dr[o] = b.r0, di[o] = b.i0;
          dr[o + s] = b.r1, di[o + s] = b.i1;
          dr[o + 2 * s] = b.r2, di[o + 2 * s] = b.i2;
          dr[o + 3 * s] = b.r3, di[o + 3 * s] = b.i3;
        }
      }
    }
    in_a = !in_a;
  }
  // For h_ = 8 the single radix-4 stage leaves s = 4, and this step combines elements q and q + 4.
  // For h_ = 16 the stages reach s = 16 and it is skipped.
  if (s < h_) {
    // One radix-2 stage is left when n/2 is an odd power of two; its twiddle is 1.
    const float *sr = in_a ? xr : yr, *si = in_a ? xi : yi;
    float *dr = in_a ? yr : xr, *di = in_a ? yi : xi;
    for (size_t q = 0; q < s; ++q) {
      const float ar = sr[q], ai = si[q], br = sr[q + s], bi = si[q + s];
      dr[q] = ar + br, di[q] = ai + bi;
      dr[q + s] = ar - br, di[q + s] = ai - bi;
    }
    in_a = !in_a;
  }
  return in_a;
}

void RealFft::forward(const float* x, size_t stride, float* re, float* im) {
  size_t j = 0;
#if defined(__x86_64__)
  if (lanes_ == Lanes::Avx2) j = avx2::deinterleave(h_, x, stride, a_re_.data(), a_im_.data());
#endif
  // Finishes what the AVX2 helper left, or does everything when j is 0. With stride 2, point 1
  // takes x[4] and x[6].
  for (; j < h_; ++j) {
    a_re_[j] = x[2 * j * stride];
    a_im_[j] = x[(2 * j + 1) * stride];
  }
  const bool in_a = complex_forward();
  const float* zr = in_a ? a_re_.data() : b_re_.data();
  const float* zi = in_a ? a_im_.data() : b_im_.data();
  // Bin 0 would pair with Z[h_], one past the end, which wraps round to Z[0]. There E is the real
  // part and O the imaginary part, and W^k is 1 for bin 0 and -1 for bin h_, so both bins are
  // real.
  re[0] = zr[0] + zi[0];
  im[0] = 0.f;
  re[h_] = zr[0] - zi[0];
  im[h_] = 0.f;
  // X[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] - conj Z[h-k]) / 2i.
  size_t k = 1;
#if defined(__x86_64__)
  if (lanes_ == Lanes::Avx2) k = avx2::forward_split(h_, zr, zi, post_re_.data(), post_im_.data(), re, im);
#endif
#if defined(__SSE__)
  const __m128 half = _mm_set1_ps(0.5f);
  // The mirrored load covers h_ - k - 3 to h_ - k, and the loop condition keeps its start at 1 or
  // above. With h_ = 8 and k = 1 it reads Z[4] to Z[7] and reverses them to 7, 6, 5, 4; bins 5 to
  // 7 are left to the scalar loop.
  for (; k + 4 <= h_; k += 4) {
    const __m128 pr = _mm_loadu_ps(zr + k), pi = _mm_loadu_ps(zi + k);
    // Z[h-k] for the four k, in their order.
    const __m128 mr =
        _mm_shuffle_ps(_mm_loadu_ps(zr + h_ - k - 3), _mm_loadu_ps(zr + h_ - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 mzi =
        _mm_shuffle_ps(_mm_loadu_ps(zi + h_ - k - 3), _mm_loadu_ps(zi + h_ - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
    // mzi is the mirrored imaginary part without the conjugate's minus sign, so its additions and
    // subtractions are the reverse of those on mi in the scalar loop.
    const __m128 er = _mm_mul_ps(half, _mm_add_ps(pr, mr)), ei = _mm_mul_ps(half, _mm_sub_ps(pi, mzi));
    const __m128 orr = _mm_mul_ps(half, _mm_add_ps(pi, mzi)), oi = _mm_mul_ps(half, _mm_sub_ps(mr, pr));
    const __m128 wr = _mm_loadu_ps(post_re_.data() + k), wi = _mm_loadu_ps(post_im_.data() + k);
    _mm_storeu_ps(re + k, _mm_add_ps(er, _mm_sub_ps(_mm_mul_ps(orr, wr), _mm_mul_ps(oi, wi))));
    _mm_storeu_ps(im + k, _mm_add_ps(ei, _mm_add_ps(_mm_mul_ps(orr, wi), _mm_mul_ps(oi, wr))));
  }
#endif
  for (; k < h_; ++k) {
    const float pr = zr[k], pi = zi[k], mr = zr[h_ - k], mi = -zi[h_ - k];
    const float er = 0.5f * (pr + mr), ei = 0.5f * (pi + mi);
    // Dividing by 2i swaps the parts: the imaginary difference becomes the real part of O, and the
    // negated real difference its imaginary part.
    const float or_ = 0.5f * (pi - mi), oi = -0.5f * (pr - mr);
    const float wr = post_re_[k], wi = post_im_[k];
    re[k] = er + (or_ * wr - oi * wi);
    im[k] = ei + (or_ * wi + oi * wr);
  }
}

// No scaling is applied, so forward followed by inverse gives n times the signal; the caller has
// to divide by n.
void RealFft::inverse(const float* re, const float* im, float* x) {
  // Z[k] = (X[k] + X[k+h]) + i W^-k (X[k] - X[k+h]), with X[k+h] = conj X[h-k]; its unnormalised
  // inverse holds the even outputs in its real and the odd ones in its imaginary parts. The
  // inverse runs as the forward transform of the conjugate.
  const auto bin = [&](size_t k, float xr, float xi, float yr, float yi) {
    const float sr = xr + yr, si = xi + yi;
    const float dr = xr - yr, di = xi - yi;
    const float wr = post_re_[k], wi = -post_im_[k];  // W^-k
    const float tr = dr * wr - di * wi, ti = dr * wi + di * wr;
    a_re_[k] = sr - ti;  // the conjugate of S + i·T
    a_im_[k] = -(si + tr);
  };
  // Bin 0 pairs with bin h_, and zeros stand in for both imaginary parts. If only re[0] = 1 is
  // set, the packed bin is 1 - i, the transform spreads it over every point, and undoing the
  // conjugate makes all n outputs 1.
  bin(0, re[0], 0.f, re[h_], 0.f);
  size_t k = 1;
#if defined(__x86_64__)
  if (lanes_ == Lanes::Avx2)
    k = avx2::inverse_join(h_, re, im, post_re_.data(), post_im_.data(), a_re_.data(), a_im_.data());
#endif
#if defined(__SSE__)
  for (; k + 4 <= h_; k += 4) {
    const __m128 xr = _mm_loadu_ps(re + k), xi = _mm_loadu_ps(im + k);
    // X[k+h] = conj X[h-k] for the four k, in their order.
    const __m128 yr =
        _mm_shuffle_ps(_mm_loadu_ps(re + h_ - k - 3), _mm_loadu_ps(re + h_ - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 nyi =
        _mm_shuffle_ps(_mm_loadu_ps(im + h_ - k - 3), _mm_loadu_ps(im + h_ - k - 3), _MM_SHUFFLE(0, 1, 2, 3));
    // nyi is loaded without the conjugate's minus sign, so the imaginary sum is a subtraction here
    // and the difference an addition.
    const __m128 sr = _mm_add_ps(xr, yr), si = _mm_sub_ps(xi, nyi);
    const __m128 dr = _mm_sub_ps(xr, yr), di = _mm_add_ps(xi, nyi);
    const __m128 wr = _mm_loadu_ps(post_re_.data() + k), nwi = _mm_loadu_ps(post_im_.data() + k);  // W^-k = wr - i·nwi
    const __m128 tr = _mm_add_ps(_mm_mul_ps(dr, wr), _mm_mul_ps(di, nwi));
    const __m128 ti = _mm_sub_ps(_mm_mul_ps(di, wr), _mm_mul_ps(dr, nwi));
    _mm_storeu_ps(a_re_.data() + k, _mm_sub_ps(sr, ti));
    _mm_storeu_ps(a_im_.data() + k, _mm_sub_ps(_mm_setzero_ps(), _mm_add_ps(si, tr)));
  }
#endif
  // The mirrored imaginary part is negated because bin expects X[k+h], the conjugate of X[h-k].
  for (; k < h_; ++k) bin(k, re[k], im[k], re[h_ - k], -im[h_ - k]);
  const bool in_a = complex_forward();
  const float* zr = in_a ? a_re_.data() : b_re_.data();
  const float* zi = in_a ? a_im_.data() : b_im_.data();
#if defined(__x86_64__)
  if (lanes_ == Lanes::Avx2) {
    avx2::interleave_conjugate(h_, zr, zi, x);
    return;
  }
#endif
  // The minus on the odd samples undoes the conjugate taken when the bins were joined; without it
  // every odd output would have the wrong sign.
  for (size_t j = 0; j < h_; ++j) {
    x[2 * j] = zr[j];
    x[2 * j + 1] = -zi[j];
  }
}

}  // namespace corvale::audio_toolkit::audio
