#pragma once
// The resampler's transform kernels in 256-bit AVX2 lanes with fused multiply-adds. The program is
// built for the x86-64 baseline, whose SSE lanes are half as wide; RealFft takes these where the
// processor has both extensions (supported(), asked once), and the baseline code elsewhere.
// Plain functions over split real and imaginary arrays; no state, any thread.
#include <cstddef>

namespace corvale::audio_toolkit::audio::avx2 {

// The processor runs AVX2 and FMA (and this build has the kernels: x86-64 only).
bool supported();

// The radix-4 stages of an h-point complex transform (h a power of two, at least 8), and the one
// radix-2 stage left when h is an odd power of two, from (ar, ai), between the two pairs. The
// twiddles of each stage (W^p, W^2p, W^3p for p below a quarter of its length) follow those of
// the one before. Answers whether the result lies in the a pair.
bool complex_forward(size_t h, const float* tw_re, const float* tw_im, float* ar, float* ai, float* br, float* bi);

// The real transform's split of the half-size complex result Z into bins k of X, for k from 1 in
// steps of eight while k + 8 <= h; answers the first k left to the caller.
size_t forward_split(size_t h, const float* zr, const float* zi, const float* post_re, const float* post_im, float* re,
                     float* im);
// The inverse's join of bins k and h - k into the conjugated half-size input, for the same k.
size_t inverse_join(size_t h, const float* re, const float* im, const float* post_re, const float* post_im, float* ar,
                    float* ai);
// re[j] = x[2j·stride] and im[j] = x[(2j + 1)·stride] for j from 0 in steps of eight, with
// stride 1, 2 or 3, reading no further than x[(2h - 1)·stride]; answers the first j left to the
// caller (0 for any other stride).
size_t deinterleave(size_t h, const float* x, size_t stride, float* re, float* im);
// x[2j] = zr[j] and x[2j + 1] = -zi[j] for j below h (a multiple of eight).
void interleave_conjugate(size_t h, const float* zr, const float* zi, float* x);

// y = a·b, or y += a·b with `accumulate`, over n complex values (n a multiple of eight).
void multiply(size_t n, const float* ar, const float* ai, const float* br, const float* bi, float* yr, float* yi,
              bool accumulate);

}  // namespace corvale::audio_toolkit::audio::avx2
