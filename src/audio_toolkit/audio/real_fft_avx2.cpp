/*
 * Transforms complex data of power-of-two length and converts between it and the bins of a real
 * signal, eight floats at a time. complex_forward runs the stages, each reading one pair of arrays
 * and writing the other, so the output ends in natural order with no reordering pass.
 * forward_split turns a half-size result into real-signal bins; inverse_join and
 * interleave_conjugate lead back to samples around the same forward transform. The split, join and
 * deinterleave loops handle whole groups of eight and return the index where the caller must go
 * on.
 */
#include "audio_toolkit/audio/real_fft_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace corvale::audio_toolkit::audio::avx2 {

bool supported() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// Everything below is compiled for AVX2 and FMA, and runs only where supported() said so. The
// headers above keep the baseline: nothing they define is built for the wider set by this file.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace {

// The lane operations for 256-bit (eight floats) and 128-bit (four) values.
inline __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
// a·b + c rounded once; fmsub is a·b - c, the order radix4 needs for its real parts.
inline __m256 fmadd(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline __m256 fmsub(__m256 a, __m256 b, __m256 c) { return _mm256_fmsub_ps(a, b, c); }
inline __m128 add(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 sub(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
inline __m128 mul(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
inline __m128 fmadd(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); }
inline __m128 fmsub(__m128 a, __m128 b, __m128 c) { return _mm_fmsub_ps(a, b, c); }

// The two widths, as tags: a vector type itself cannot be a template argument without losing its
// alignment attribute.
struct Eight {
  using T = __m256;
  static constexpr size_t width = 8;
  static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
  static __m256 splat(float v) { return _mm256_set1_ps(v); }
};
struct Four {
  using T = __m128;
  static constexpr size_t width = 4;
  static __m128 load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, __m128 v) { _mm_storeu_ps(p, v); }
  static __m128 splat(float v) { return _mm_set1_ps(v); }
};

template <class L>
struct Butterfly {
  typename L::T r0, i0, r1, i1, r2, i2, r3, i3;
};

// The forward radix-4 butterfly of RealFft, its twiddle products fused.
template <class L, class T = typename L::T>
inline Butterfly<L> radix4(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di, T w1r, T w1i, T w2r, T w2i, T w3r, T w3i) {
  // The sums feed outputs 0 and 2, the differences outputs 1 and 3.
  const T apc_r = add(ar, cr), apc_i = add(ai, ci), amc_r = sub(ar, cr), amc_i = sub(ai, ci);
  const T bpd_r = add(br, dr), bpd_i = add(bi, di), bmd_r = sub(br, dr), bmd_i = sub(bi, di);
  // Output 1 is (a - c) - i(b - d). Multiplying by -i only swaps the parts and flips one sign: for
  // b - d = 3 + 2i the term added is 2 - 3i. Output 3 uses +i instead.
  const T x1r = add(amc_r, bmd_i), x1i = sub(amc_i, bmd_r);
  const T x3r = sub(amc_r, bmd_i), x3i = add(amc_i, bmd_r);
  const T x2r = sub(apc_r, bpd_r), x2i = sub(apc_i, bpd_i);
  // Output 0 has twiddle 1 and needs no product.
  return {add(apc_r, bpd_r),
          add(apc_i, bpd_i),
          fmsub(x1r, w1r, mul(x1i, w1i)),
          fmadd(x1r, w1i, mul(x1i, w1r)),
          fmsub(x2r, w2r, mul(x2i, w2i)),
          fmadd(x2r, w2i, mul(x2i, w2r)),
          fmsub(x3r, w3r, mul(x3i, w3i)),
          fmadd(x3r, w3i, mul(x3i, w3r))};
}

// A stage of stride s >= the lane width: each butterfly's four inputs are s apart, its twiddles
// one per p.
template <class L>
void wide_stage(size_t n0, size_t s, const float* wr, const float* wi, const float* sr, const float* si, float* dr,
                float* di) {
  using T = typename L::T;
  for (size_t p = 0; p < n0; ++p) {
    // The twiddles depend on p alone, so one value fills the lanes for the whole inner loop. The
    // three powers lie in consecutive blocks of n0.
    const T w1r = L::splat(wr[p]), w1i = L::splat(wi[p]);
    const T w2r = L::splat(wr[n0 + p]), w2i = L::splat(wi[n0 + p]);
    const T w3r = L::splat(wr[2 * n0 + p]), w3i = L::splat(wi[2 * n0 + p]);
    // With n0 = 2, s = 4 and p = 1 the inputs start at 4, 12, 20 and 28 and the outputs at 16, 20,
    // 24 and 28. Inputs lie n0·s apart but outputs side by side, which sorts the result as the
    // stages go; source and destination must therefore be separate arrays.
    const size_t ia = s * p, ib = s * (p + n0), ic = s * (p + 2 * n0), id = s * (p + 3 * n0);
    const size_t o = s * 4 * p;
    // s must be a multiple of the lane width, or the last store would spill into the next output.
    for (size_t q = 0; q < s; q += L::width) {
      const auto b = radix4<L>(L::load(sr + ia + q), L::load(si + ia + q), L::load(sr + ib + q), L::load(si + ib + q),
                               L::load(sr + ic + q), L::load(si + ic + q), L::load(sr + id + q), L::load(si + id + q),
                               w1r, w1i, w2r, w2i, w3r, w3i);
      L::store(dr + o + q, b.r0);
      L::store(di + o + q, b.i0);
      L::store(dr + o + s + q, b.r1);
      L::store(di + o + s + q, b.i1);
      L::store(dr + o + 2 * s + q, b.r2);
      L::store(di + o + 2 * s + q, b.i2);
      L::store(dr + o + 3 * s + q, b.r3);
      L::store(di + o + 3 * s + q, b.i3);
    }
  }
}

// Four vectors of eight (the four outputs of eight butterflies) stored as eight groups of four.
inline void store_transposed(float* d, __m256 a, __m256 b, __m256 c, __m256 e) {
  // Unpack and shuffle work within each 128-bit half, so u0 ends as a0 b0 c0 e0 in the low half
  // and a4 b4 c4 e4 in the high half.
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(c, e), t3 = _mm256_unpackhi_ps(c, e);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));  // groups 0 | 4
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));  // 1 | 5
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));  // 2 | 6
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));  // 3 | 7
  // 0x20 joins the low halves and 0x31 the high ones, giving groups 0 1, 2 3, 4 5, 6 7 in memory
  // order.
  _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, u1, 0x20));
  _mm256_storeu_ps(d + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
  _mm256_storeu_ps(d + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
  _mm256_storeu_ps(d + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// The first stage (stride 1): eight butterflies at once along p, their outputs transposed into
// place.
void first_stage(size_t n0, const float* wr, const float* wi, const float* sr, const float* si, float* dr, float* di) {
  // n0 must be a multiple of eight. Here the twiddle changes from lane to lane, so eight
  // neighbours are loaded instead of one value spread.
  for (size_t p = 0; p < n0; p += 8) {
    const auto b =
        radix4<Eight>(_mm256_loadu_ps(sr + p), _mm256_loadu_ps(si + p), _mm256_loadu_ps(sr + p + n0),
                      _mm256_loadu_ps(si + p + n0), _mm256_loadu_ps(sr + p + 2 * n0), _mm256_loadu_ps(si + p + 2 * n0),
                      _mm256_loadu_ps(sr + p + 3 * n0), _mm256_loadu_ps(si + p + 3 * n0), _mm256_loadu_ps(wr + p),
                      _mm256_loadu_ps(wi + p), _mm256_loadu_ps(wr + n0 + p), _mm256_loadu_ps(wi + n0 + p),
                      _mm256_loadu_ps(wr + 2 * n0 + p), _mm256_loadu_ps(wi + 2 * n0 + p));
    // At stride 1 butterfly p writes to 4p through 4p + 3, so eight butterflies fill 32
    // consecutive floats.
    store_transposed(dr + 4 * p, b.r0, b.r1, b.r2, b.r3);
    store_transposed(di + 4 * p, b.i0, b.i1, b.i2, b.i3);
  }
}

// The same butterfly one value at a time. complex_forward needs it only at stride 1 with fewer
// than eight butterflies: h = 8 gives n0 = 2, h = 16 gives n0 = 4.
void scalar_stage(size_t n0, size_t s, const float* wr, const float* wi, const float* sr, const float* si, float* dr,
                  float* di) {
  for (size_t p = 0; p < n0; ++p) {
    for (size_t q = 0; q < s; ++q) {
      const size_t ia = q + s * p, ib = q + s * (p + n0), ic = q + s * (p + 2 * n0), id = q + s * (p + 3 * n0);
      const float ar = sr[ia], ai = si[ia], br = sr[ib], bi = si[ib], cr = sr[ic], ci = si[ic], er = sr[id],
                  ei = si[id];
      const float apc_r = ar + cr, apc_i = ai + ci, amc_r = ar - cr, amc_i = ai - ci;
      const float bpd_r = br + er, bpd_i = bi + ei, bmd_r = br - er, bmd_i = bi - ei;
      const float x1r = amc_r + bmd_i, x1i = amc_i - bmd_r, x3r = amc_r - bmd_i, x3i = amc_i + bmd_r;
      const float x2r = apc_r - bpd_r, x2i = apc_i - bpd_i;
      const float w1r = wr[p], w1i = wi[p], w2r = wr[n0 + p], w2i = wi[n0 + p], w3r = wr[2 * n0 + p],
                  w3i = wi[2 * n0 + p];
      const size_t o = q + s * 4 * p;
      dr[o] = apc_r + bpd_r, di[o] = apc_i + bpd_i;
      dr[o + s] = x1r * w1r - x1i * w1i, di[o + s] = x1r * w1i + x1i * w1r;
      dr[o + 2 * s] = x2r * w2r - x2i * w2i, di[o + 2 * s] = x2r * w2i + x2i * w2r;
      dr[o + 3 * s] = x3r * w3r - x3i * w3i, di[o + 3 * s] = x3r * w3i + x3i * w3r;
    }
  }
}

// Eight floats in reverse order.
inline __m256 reversed(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

}  // namespace

bool complex_forward(size_t h, const float* tw_re, const float* tw_im, float* ar, float* ai, float* br, float* bi) {
  // Tells which pair holds the current data; it flips after each stage.
  bool in_a = true;
  size_t s = 1;
  const float *wr = tw_re, *wi = tw_im;
  // s·len stays equal to h. For h = 32: len 32, s 1, n0 8 goes to first_stage; len 8, s 4, n0 2
  // goes to the four-lane wide_stage; len 2 ends the loop with s = 16 and the radix-2 stage
  // finishes. Three flips leave the result in the b pair, so the answer is false.
  for (size_t len = h; len >= 4; len /= 4, s *= 4) {
    const size_t n0 = len / 4;
    const float *sr = in_a ? ar : br, *si = in_a ? ai : bi;
    float *dr = in_a ? br : ar, *di = in_a ? bi : ai;
    // s runs through 1, 4, 16, 64 and so on, so from 8 upwards it is a multiple of eight.
    if (s >= 8) {
      wide_stage<Eight>(n0, s, wr, wi, sr, si, dr, di);
    } else if (s == 4) {
      wide_stage<Four>(n0, s, wr, wi, sr, si, dr, di);
    } else if (n0 % 8 == 0) {
      first_stage(n0, wr, wi, sr, si, dr, di);
    } else {
      scalar_stage(n0, s, wr, wi, sr, si, dr, di);
    }
    // Three twiddles for each p: with h = 32 the first stage uses 24 and the second 6.
    wr += 3 * n0;
    wi += 3 * n0;
    in_a = !in_a;
  }
  // For a power of four the loop ends with s = h. Otherwise s = h / 2, and one pass over the pairs
  // q and q + s remains.
  if (s < h) {
    // The radix-2 stage; its twiddle is 1.
    const float *sr = in_a ? ar : br, *si = in_a ? ai : bi;
    float *dr = in_a ? br : ar, *di = in_a ? bi : ai;
    size_t q = 0;
    for (; q + 8 <= s; q += 8) {
      const __m256 xr = _mm256_loadu_ps(sr + q), xi = _mm256_loadu_ps(si + q);
      const __m256 yr = _mm256_loadu_ps(sr + q + s), yi = _mm256_loadu_ps(si + q + s);
      _mm256_storeu_ps(dr + q, _mm256_add_ps(xr, yr));
      _mm256_storeu_ps(di + q, _mm256_add_ps(xi, yi));
      _mm256_storeu_ps(dr + q + s, _mm256_sub_ps(xr, yr));
      _mm256_storeu_ps(di + q + s, _mm256_sub_ps(xi, yi));
    }
    // Does the work for h = 8, where s is only 4.
    for (; q < s; ++q) {
      const float xr = sr[q], xi = si[q], yr = sr[q + s], yi = si[q + s];
      dr[q] = xr + yr, di[q] = xi + yi;
      dr[q + s] = xr - yr, di[q + s] = xi - yi;
    }
    in_a = !in_a;
  }
  return in_a;
}

// The outputs must not overlay zr and zi: for h = 32 the group from k = 17 mirrors bins 15 down to
// 8, which earlier groups would already have overwritten.
size_t forward_split(size_t h, const float* zr, const float* zi, const float* post_re, const float* post_im, float* re,
                     float* im) {
  const __m256 half = _mm256_set1_ps(0.5f);
  size_t k = 1;
  // For h = 16 the group 1 to 8 is done and 9 is returned, leaving 9 to 15 and bin 0 to the
  // caller. For h = 8 no group fits and the answer is 1.
  for (; k + 8 <= h; k += 8) {
    const __m256 pr = _mm256_loadu_ps(zr + k), pi = _mm256_loadu_ps(zi + k);
    // Z[h-k] for the eight k, in their order.
    const __m256 mr = reversed(_mm256_loadu_ps(zr + h - k - 7)), mzi = reversed(_mm256_loadu_ps(zi + h - k - 7));
    // E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] - conj Z[h-k]) / 2i, X[k] = E + W^k O.
    const __m256 er = _mm256_mul_ps(half, _mm256_add_ps(pr, mr)), ei = _mm256_mul_ps(half, _mm256_sub_ps(pi, mzi));
    // Dividing by i makes the imaginary sum the real part and the negated real difference the
    // imaginary part.
    const __m256 orr = _mm256_mul_ps(half, _mm256_add_ps(pi, mzi)), oi = _mm256_mul_ps(half, _mm256_sub_ps(mr, pr));
    const __m256 wr = _mm256_loadu_ps(post_re + k), wi = _mm256_loadu_ps(post_im + k);
    _mm256_storeu_ps(re + k, _mm256_add_ps(er, _mm256_fmsub_ps(orr, wr, _mm256_mul_ps(oi, wi))));
    _mm256_storeu_ps(im + k, _mm256_add_ps(ei, _mm256_fmadd_ps(orr, wi, _mm256_mul_ps(oi, wr))));
  }
  return k;
}

// Reverses forward_split without its halving, so the joined values are twice the size of Z and the
// scaling is left to the caller.
size_t inverse_join(size_t h, const float* re, const float* im, const float* post_re, const float* post_im, float* ar,
                    float* ai) {
  size_t k = 1;
  for (; k + 8 <= h; k += 8) {
    const __m256 xr = _mm256_loadu_ps(re + k), xi = _mm256_loadu_ps(im + k);
    // X[k+h] = conj X[h-k] for the eight k, in their order.
    const __m256 yr = reversed(_mm256_loadu_ps(re + h - k - 7)), nyi = reversed(_mm256_loadu_ps(im + h - k - 7));
    const __m256 sr = _mm256_add_ps(xr, yr), si = _mm256_sub_ps(xi, nyi);
    const __m256 dr = _mm256_sub_ps(xr, yr), di = _mm256_add_ps(xi, nyi);
    const __m256 wr = _mm256_loadu_ps(post_re + k), nwi = _mm256_loadu_ps(post_im + k);  // W^-k = wr - i·nwi
    const __m256 tr = _mm256_fmadd_ps(dr, wr, _mm256_mul_ps(di, nwi));
    const __m256 ti = _mm256_fmsub_ps(di, wr, _mm256_mul_ps(dr, nwi));
    // The join is s + i·t, with real part sr - ti. The imaginary part si + tr is stored negated,
    // because a forward transform of conjugated input yields the conjugate of the unscaled
    // inverse.
    _mm256_storeu_ps(ar + k, _mm256_sub_ps(sr, ti));
    _mm256_storeu_ps(ai + k, _mm256_sub_ps(_mm256_setzero_ps(), _mm256_add_ps(si, tr)));
  }
  return k;
}

namespace {
// Rows of 2S floats; re takes element 0 of each, im element S. Each row's first four floats are
// loaded, two rows (j and j + 4) to a vector, and the wanted elements unpacked from four such.
template <int S>
size_t deinterleave_rows(size_t h, const float* x, float* re, float* im) {
  // One row covers one re and one im sample. With S = 3 it has six floats, of which elements 0 and
  // 3 are wanted, both within the four that are loaded.
  constexpr size_t row = 2 * S;
  size_t j = 0;
  // The last eight rows are left to the caller: these loads reach past a row's own elements.
  for (; j + 8 < h; j += 8) {
    const float* at = x + j * row;
    // The first argument fills the high half. Pairing rows j and j + 4 this way makes the in-half
    // shuffles below come out in row order.
    const __m256 v0 = _mm256_loadu2_m128(at + 4 * row, at), v1 = _mm256_loadu2_m128(at + 5 * row, at + row);
    const __m256 v2 = _mm256_loadu2_m128(at + 6 * row, at + 2 * row),
                 v3 = _mm256_loadu2_m128(at + 7 * row, at + 3 * row);
    const __m256 lo01 = _mm256_unpacklo_ps(v0, v1), lo23 = _mm256_unpacklo_ps(v2, v3);
    _mm256_storeu_ps(re + j, _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0)));
    if constexpr (S == 1) {
      _mm256_storeu_ps(im + j, _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2)));
    } else {
      const __m256 hi01 = _mm256_unpackhi_ps(v0, v1), hi23 = _mm256_unpackhi_ps(v2, v3);
      // The high unpacks hold elements 2 and 3 of each row: stride 2 picks element 2, stride 3
      // element 3.
      constexpr int pick = S == 2 ? _MM_SHUFFLE(1, 0, 1, 0) : _MM_SHUFFLE(3, 2, 3, 2);
      _mm256_storeu_ps(im + j, _mm256_shuffle_ps(hi01, hi23, pick));
    }
  }
  return j;
}
}  // namespace

// Shuffle masks must be compile-time constants, so the stride selects a template instance.
size_t deinterleave(size_t h, const float* x, size_t stride, float* re, float* im) {
  switch (stride) {
    case 1: return deinterleave_rows<1>(h, x, re, im);
    case 2: return deinterleave_rows<2>(h, x, re, im);
    case 3: return deinterleave_rows<3>(h, x, re, im);
    default: return 0;
  }
}

void interleave_conjugate(size_t h, const float* zr, const float* zi, float* x) {
  const __m256 zero = _mm256_setzero_ps();
  for (size_t j = 0; j < h; j += 8) {
    // The sign change undoes the conjugation that inverse_join put on the transform's input.
    const __m256 r = _mm256_loadu_ps(zr + j), i = _mm256_sub_ps(zero, _mm256_loadu_ps(zi + j));
    const __m256 lo = _mm256_unpacklo_ps(r, i), hi = _mm256_unpackhi_ps(r, i);  // 0 1 | 4 5 and 2 3 | 6 7
    _mm256_storeu_ps(x + 2 * j, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(x + 2 * j + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
}

void multiply(size_t n, const float* ar, const float* ai, const float* br, const float* bi, float* yr, float* yi,
              bool accumulate) {
  for (size_t k = 0; k < n; k += 8) {
    const __m256 xr = _mm256_loadu_ps(ar + k), xi = _mm256_loadu_ps(ai + k);
    const __m256 gr = _mm256_loadu_ps(br + k), gi = _mm256_loadu_ps(bi + k);
    // When accumulating, the old y joins the first product, so the fused step below completes
    // both. Otherwise y is not read and may hold anything.
    __m256 cr = _mm256_mul_ps(xr, gr), ci = _mm256_mul_ps(xr, gi);
    if (accumulate) {
      cr = _mm256_add_ps(cr, _mm256_loadu_ps(yr + k));
      ci = _mm256_add_ps(ci, _mm256_loadu_ps(yi + k));
    }
    // Each group finishes its loads before it stores, so y may be the same arrays as a or b.
    _mm256_storeu_ps(yr + k, _mm256_fnmadd_ps(xi, gi, cr));
    _mm256_storeu_ps(yi + k, _mm256_fmadd_ps(xi, gr, ci));
  }
}

#pragma GCC pop_options

}  // namespace corvale::audio_toolkit::audio::avx2

#else

namespace corvale::audio_toolkit::audio::avx2 {
// Other processors take the baseline code; RealFft calls none of the kernels there.
bool supported() { return false; }
}  // namespace corvale::audio_toolkit::audio::avx2

#endif
