#include "audio_toolkit/audio/resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "audio_toolkit/audio/real_fft.h"
#include "audio_toolkit/audio/real_fft_avx2.h"

namespace corvale::audio_toolkit::audio {

namespace {
// The stop band starts at the lower Nyquist frequency and the kernel is designed to attenuate it
// by this much; the pass band ends at this fraction of it (a longer kernel than the minimum moves
// it up). Cutting the spectrum at the output's Nyquist bin lets a tone just past the edge leak
// through the frame's bins, so that the resampler as a whole keeps about 8 dB less (132 dB).
constexpr double kStopBandDb = 140.0;
constexpr double kPassFraction = 0.91;
// Sizes are bounded: a frame's input is latency, and a stop drains one whole frame.
constexpr size_t kMaxTransform = 4096;
constexpr size_t kMaxFrame = 4096;
// The first output of a stream comes within this much input where the kernel allows: the frame
// resampler's block.
constexpr size_t kFirstFrameInput = 1024;
// No output piece waits for more input than a rate's 1/kMaxWaitDivisor of a second (20 ms): the
// live road streams 30 ms messages and the level meter follows the frames.
constexpr uint32_t kMaxWaitDivisor = 50;
// The most an input is zero-stuffed to reach that bound.
constexpr size_t kMaxStuff = 16;
// A rate that no frame of the sizes above serves (384 kHz, whose kernel alone is longer; odd
// rates such as 44.056 kHz, whose step P alone is longer than the bound) still records, with
// frames up to this size and, where the step forces it, a longer wait.
constexpr size_t kMaxFallbackFrame = 65536;

// Relative work of a real transform of n points in kissfft: its radices 2, 3, 4 and 5 are
// specialised, any other factor runs a generic butterfly that costs about its size per point.
double transform_cost(size_t n) {
  double per_point = 0;
  for (size_t f = 2; n > 1; ++f) {
    while (n % f == 0) {
      n /= f;
      per_point += f == 2 ? 1.0 : f == 3 ? 1.9 : f == 5 ? 2.8 : 0.9 * static_cast<double>(f);
    }
  }
  return per_point;
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}
}  // namespace

// Two ways to run a frame. Whole-number ratios up to 8 (48, 96 and 32 kHz down, 8 kHz up) take
// power-of-two transforms of RealFft: the frame is split into its P phases, each transformed at
// the output's size, and the filter, with the twiddles that join the phases, applied as one sum;
// any other ratio takes one kissfft transform of the whole frame.
struct FftResampler::Plans {
  // kissfft
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  std::vector<kiss_fft_cpx> filter;    // kernel spectrum over the kept bins, scaled by 1/N
  std::vector<kiss_fft_cpx> spectrum;  // N/2 + 1 bins
  std::vector<kiss_fft_cpx> cut;       // M/2 + 1 bins; those past the kept ones stay zero
  // RealFft
  std::unique_ptr<RealFft> phase_fft, out_fft;
  std::vector<float> g_re, g_im;      // per phase, the filter times its twiddles, kept bins each
  std::vector<float> ph_re, ph_im;    // per phase, its spectrum (m/2 + 1 bins)
  std::vector<float> cut_re, cut_im;  // M/2 + 1 bins; those past the kept ones stay zero
  size_t phases = 0, kept = 0;

  std::vector<float> time_out;  // M
  ~Plans() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
};

FftResampler::~FftResampler() = default;

namespace {
// One way to frame a rate: the input (zero-stuffed `stuff` times over) reduced to P:Q, the kernel
// span D and the frame multiple m, and where the first output of a stream comes.
struct Layout {
  size_t stuff = 1, p = 1, q = 1, d = 0, m = 0;
  size_t first_wait = 0;  // stuffed input after which the first output comes
  bool power_of_two = false;
  double stop = 0;  // the transition band's end, in cycles per stuffed sample
};

// The least stuffed input, a whole number of P, that takes the kernel past its centre: the first
// output sample lies at input time 0, so it needs the kernel's later half.
size_t first_wait_for(size_t d, size_t p) { return (d / 2 / p + 1) * p; }

// The frame with the least transform work per input sample among those whose pieces each wait for
// at most `bound` stuffed samples; 0 when none does. A frame longer than the minimal kernel needs
// takes a longer kernel (the FFT's work does not depend on it), so that its hop stays in the bound,
// as long as the stream's first output still comes within `first_limit`.
Layout choose_frame(uint32_t input_rate, uint32_t output_rate, size_t stuff, size_t max_frame = kMaxFrame,
                    bool bounded = true) {
  Layout l;
  l.stuff = stuff;
  const uint64_t rate = static_cast<uint64_t>(input_rate) * stuff;
  const uint64_t g = std::gcd(rate, static_cast<uint64_t>(output_rate));
  l.p = static_cast<size_t>(rate / g);
  l.q = static_cast<size_t>(output_rate / g);
  const size_t p = l.p, q = l.q;
  const size_t bound = bounded ? stuff * (input_rate / kMaxWaitDivisor) : std::numeric_limits<size_t>::max() / 2;
  if (bound < p) return l;

  // Kaiser's estimate of the taps for the attenuation over the transition band, in radians per
  // stuffed sample; the band ends at the lower Nyquist frequency of the real input and the output
  // (stuffing images the input above its own Nyquist frequency, which this band then removes).
  const double stop = 0.5 * std::min(input_rate, output_rate) / static_cast<double>(rate);  // cycles/sample
  l.stop = stop;
  const double needed = (kStopBandDb - 8.0) / (2.285 * 2.0 * std::numbers::pi * (1.0 - kPassFraction) * stop);
  // D is a whole number of P (frames then hold whole output samples) and the kernel's centre D/2
  // a whole number of output samples.
  const size_t step = q % 2 == 0 ? p : 2 * p;
  const size_t d_min = (static_cast<size_t>(std::ceil(needed)) + step - 1) / step * step;
  const size_t wait_min = first_wait_for(d_min, p);
  if (wait_min > bound) return l;
  const size_t first_limit = std::max(wait_min, std::min(bound, stuff * kFirstFrameInput));

  l.power_of_two = stuff == 1 && ((q == 1 && p <= 8) || (p == 1 && (q == 2 || q == 4 || q == 8)));
  double best_cost = 0;
  for (size_t m = 1; m * p <= max_frame && m * q <= std::max(max_frame, kMaxTransform); ++m) {
    const size_t n = m * p, out = m * q;
    if (n <= d_min) continue;
    const size_t d = n - d_min > bound ? (n - bound + step - 1) / step * step : d_min;
    if (n <= d || n - d > bound || first_wait_for(d, p) > first_limit) continue;
    double cost = 0;
    if (l.power_of_two) {
      if (!RealFft::supports(m) || !RealFft::supports(out)) continue;
      cost = static_cast<double>(p) * static_cast<double>(m) * std::log2(static_cast<double>(m)) +
             static_cast<double>(out) * std::log2(static_cast<double>(out));
    } else {
      if (n % 2 || out % 2) continue;
      cost = static_cast<double>(n) * transform_cost(n) + static_cast<double>(out) * transform_cost(out);
    }
    cost /= static_cast<double>(n - d);
    if (l.m == 0 || cost < best_cost) {
      l.m = m;
      l.d = d;
      l.first_wait = first_wait_for(d, p);
      best_cost = cost;
      // Past the bound the wait is the frame's hop: the shortest frame is the least wait.
      if (!bounded) break;
    }
  }
  return l;
}
}  // namespace

Result<std::unique_ptr<FftResampler>> FftResampler::create(uint32_t input_rate, uint32_t output_rate,
                                                           RealFft::Lanes lanes) {
  if (input_rate == 0 || output_rate == 0) return fail("Failed to create resampler");
  // A rate whose reduced step P is itself longer than the bound (11.025 kHz to 16 kHz: P is 40 ms)
  // is zero-stuffed to a multiple whose step is short enough.
  Layout l;
  for (size_t stuff = 1; stuff <= kMaxStuff && l.m == 0; ++stuff) l = choose_frame(input_rate, output_rate, stuff);
  if (l.m == 0) l = choose_frame(input_rate, output_rate, 1, kMaxFallbackFrame);
  if (l.m == 0) l = choose_frame(input_rate, output_rate, 1, kMaxFallbackFrame, false);
  if (l.m == 0) return fail("Failed to create resampler");
  const size_t p = l.p, q = l.q, d = l.d, best_m = l.m;
  const bool power_of_two = l.power_of_two;
  const double stop = l.stop;

  std::unique_ptr<FftResampler> r(new FftResampler());
  r->stuff_ = l.stuff;
  r->p_ = p;
  r->q_ = q;
  r->n_ = best_m * p;
  r->m_ = best_m * q;
  r->d_ = d;
  r->first_ = d / p * q;
  const size_t hop = r->n_ - d;
  // Zeros ahead of the stream, so that a frame completes just as the input passes first_wait.
  const size_t frames_to_first = (l.first_wait + hop - 1) / hop;
  r->prefill_ = frames_to_first * hop - l.first_wait;
  r->delay_ = (d * q / 2 + r->prefill_ * q) / p;  // exact, by the choice of step

  // Kaiser-windowed sinc over the D + 1 taps, cut off in the middle of the transition band that
  // this length affords; its spectrum is taken in double precision, once.
  const double beta = 0.1102 * (kStopBandDb - 8.7);
  const double width = (kStopBandDb - 8.0) / (2.285 * 2.0 * std::numbers::pi * static_cast<double>(d));
  const double cutoff = stop - width / 2.0;
  const double centre = static_cast<double>(d) / 2.0;
  std::vector<double> kernel(d + 1);
  double sum = 0;
  for (size_t i = 0; i <= d; ++i) {
    const double x = static_cast<double>(i) - centre;
    const double arg = 2.0 * std::numbers::pi * cutoff * x;
    const double sinc = x == 0.0 ? 1.0 : std::sin(arg) / arg;
    const double ratio = x / centre;
    kernel[i] = sinc * bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio)));
    sum += kernel[i];
  }
  const size_t n = r->n_;
  const size_t kept = std::min(n, r->m_) / 2;  // bins below the lower Nyquist frequency
  std::vector<double> cos_table(n), sin_table(n);
  for (size_t j = 0; j < n; ++j) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
    cos_table[j] = std::cos(a);
    sin_table[j] = -std::sin(a);
  }
  // The inverse transform is unnormalised, and its samples are those of the N-point frame.
  const double scale = 1.0 / (sum * static_cast<double>(n));
  std::vector<double> h_re(kept), h_im(kept);
  for (size_t k = 0; k < kept; ++k) {
    double re = 0, im = 0;
    for (size_t i = 0, at = 0; i <= d; ++i, at = (at + k) % n) {
      re += kernel[i] * cos_table[at];
      im += kernel[i] * sin_table[at];
    }
    h_re[k] = re * scale;
    h_im[k] = im * scale;
  }

  auto pl = std::make_unique<Plans>();
  pl->kept = kept;
  if (power_of_two) {
    pl->phases = p;
    pl->phase_fft = std::make_unique<RealFft>(best_m, lanes);
    pl->out_fft = std::make_unique<RealFft>(r->m_, lanes);
    // X[k] of the frame is the sum over phases ph of W_N^(ph·k) X_ph[k].
    pl->g_re.resize(p * kept);
    pl->g_im.resize(p * kept);
    for (size_t ph = 0; ph < p; ++ph) {
      for (size_t k = 0; k < kept; ++k) {
        const size_t at = ph * k % n;
        const double wr = cos_table[at], wi = sin_table[at];
        pl->g_re[ph * kept + k] = static_cast<float>(h_re[k] * wr - h_im[k] * wi);
        pl->g_im[ph * kept + k] = static_cast<float>(h_re[k] * wi + h_im[k] * wr);
      }
    }
    pl->ph_re.resize(p * (best_m / 2 + 1));
    pl->ph_im.resize(p * (best_m / 2 + 1));
    pl->cut_re.assign(r->m_ / 2 + 1, 0.f);
    pl->cut_im.assign(r->m_ / 2 + 1, 0.f);
  } else {
    pl->forward = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
    pl->inverse = kiss_fftr_alloc(static_cast<int>(r->m_), 1, nullptr, nullptr);
    if (!pl->forward || !pl->inverse) return fail("Failed to create resampler");
    pl->filter.resize(kept);
    for (size_t k = 0; k < kept; ++k) pl->filter[k] = {static_cast<float>(h_re[k]), static_cast<float>(h_im[k])};
    pl->spectrum.resize(n / 2 + 1);
    pl->cut.assign(r->m_ / 2 + 1, kiss_fft_cpx{0.f, 0.f});
  }
  pl->time_out.assign(r->m_, 0.f);
  r->plans_ = std::move(pl);
  r->frame_.assign(n, 0.f);
  r->output_.reserve((kFirstFrameInput * l.stuff / hop + 2) * (r->m_ - r->first_));
  r->restart();
  return r;
}

void FftResampler::restart() {
  std::fill_n(frame_.begin(), d_ + prefill_, 0.f);
  fill_ = d_ + prefill_;
  skip_left_ = delay_;
  in_total_ = 0;
  out_total_ = 0;
}

void FftResampler::run_frame() {
  auto& pl = *plans_;
  const size_t kept = pl.kept;
  if (pl.phase_fft) {
    const size_t bins = pl.phase_fft->size() / 2 + 1;
    for (size_t ph = 0; ph < pl.phases; ++ph)
      pl.phase_fft->forward(frame_.data() + ph, pl.phases, pl.ph_re.data() + ph * bins, pl.ph_im.data() + ph * bins);
    float* yr = pl.cut_re.data();
    float* yi = pl.cut_im.data();
    for (size_t ph = 0; ph < pl.phases; ++ph) {
      const float* xr = pl.ph_re.data() + ph * bins;
      const float* xi = pl.ph_im.data() + ph * bins;
      const float* gr = pl.g_re.data() + ph * kept;
      const float* gi = pl.g_im.data() + ph * kept;
#if defined(__x86_64__)
      // The kept bins are a multiple of eight (m is a power of two of at least 16).
      if (pl.phase_fft->lanes() == RealFft::Lanes::Avx2) {
        avx2::multiply(kept, xr, xi, gr, gi, yr, yi, ph > 0);
        continue;
      }
#endif
#if defined(__SSE__)
      // The kept bins are a multiple of four (m is a power of two of at least 16).
      for (size_t k = 0; k < kept; k += 4) {
        const __m128 ar = _mm_loadu_ps(xr + k), ai = _mm_loadu_ps(xi + k);
        const __m128 br = _mm_loadu_ps(gr + k), bi = _mm_loadu_ps(gi + k);
        __m128 cr = _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
        __m128 ci = _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br));
        if (ph > 0) {
          cr = _mm_add_ps(cr, _mm_loadu_ps(yr + k));
          ci = _mm_add_ps(ci, _mm_loadu_ps(yi + k));
        }
        _mm_storeu_ps(yr + k, cr);
        _mm_storeu_ps(yi + k, ci);
      }
#else
      for (size_t k = 0; k < kept; ++k) {
        const float cr = xr[k] * gr[k] - xi[k] * gi[k], ci = xr[k] * gi[k] + xi[k] * gr[k];
        yr[k] = ph > 0 ? yr[k] + cr : cr;
        yi[k] = ph > 0 ? yi[k] + ci : ci;
      }
#endif
    }
    pl.out_fft->inverse(yr, yi, pl.time_out.data());
  } else {
    kiss_fftr(pl.forward, frame_.data(), pl.spectrum.data());
    const kiss_fft_cpx* a = pl.spectrum.data();
    const kiss_fft_cpx* b = pl.filter.data();
    kiss_fft_cpx* c = pl.cut.data();
    for (size_t k = 0; k < kept; ++k) c[k] = {a[k].r * b[k].r - a[k].i * b[k].i, a[k].r * b[k].i + a[k].i * b[k].r};
    kiss_fftri(pl.inverse, pl.cut.data(), pl.time_out.data());
  }
  const size_t whole = m_ - first_;
  const size_t skip = std::min(skip_left_, whole);
  skip_left_ -= skip;
  output_.insert(output_.end(), pl.time_out.begin() + static_cast<std::ptrdiff_t>(first_ + skip), pl.time_out.end());
  out_total_ += whole - skip;
  // The frame's last D samples begin the next one.
  std::copy(frame_.end() - static_cast<std::ptrdiff_t>(d_), frame_.end(), frame_.begin());
  fill_ = d_;
}

void FftResampler::take(std::span<const float> input) {
  in_total_ += input.size() * stuff_;
  if (stuff_ > 1) {
    // Each sample, scaled by the stuffing to keep its level, and stuff - 1 zeros after it.
    const float gain = static_cast<float>(stuff_);
    for (const float x : input) {
      for (size_t z = 0; z < stuff_; ++z) {
        frame_[fill_++] = z == 0 ? x * gain : 0.f;
        if (fill_ == n_) run_frame();
      }
    }
    return;
  }
  while (!input.empty()) {
    const size_t n = std::min(n_ - fill_, input.size());
    std::copy_n(input.data(), n, frame_.data() + fill_);
    fill_ += n;
    input = input.subspan(n);
    if (fill_ == n_) run_frame();
  }
}

Result<std::span<const float>> FftResampler::process(std::span<const float> input) {
  output_.clear();
  take(input);
  return std::span<const float>(output_);
}

Result<std::span<const float>> FftResampler::finish(std::span<const float> input) {
  output_.clear();
  take(input);
  const uint64_t owed = (in_total_ * q_ + p_ / 2) / p_;
  // Zeros push the held input and the kernel's tail out; what they add past the end is cut off.
  while (out_total_ < owed) {
    std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(fill_), frame_.end(), 0.f);
    run_frame();
  }
  output_.resize(output_.size() - static_cast<size_t>(out_total_ - owed));
  restart();
  return std::span<const float>(output_);
}

Result<FrameResampler> FrameResampler::create(uint32_t input_rate, uint32_t output_rate,
                                              std::chrono::nanoseconds frame_duration) {
  const double seconds = static_cast<double>(frame_duration.count()) / 1e9;
  const double exact = seconds * output_rate;
  if (!(exact >= 0.5)) return fail("frame duration too short");
  FrameResampler r;
  r.frame_samples_ = static_cast<size_t>(std::round(exact));
  r.frame_buffer_.reserve(r.frame_samples_);
  if (input_rate != output_rate) {
    auto inner = FftResampler::create(input_rate, output_rate);
    if (!inner) return fail("Failed to create resampler");
    r.resampler_ = std::move(*inner);
    r.input_block_.reserve(kBlockSize);
  }
  return r;
}

void FrameResampler::run_block(const Sink& sink) {
  // A block the resampler refuses is dropped; frames go on with the next one.
  if (auto out = resampler_->process(input_block_)) emit_frames(*out, sink);
  input_block_.clear();
}

void FrameResampler::push_samples(std::span<const float> samples, const Sink& sink) {
  if (!resampler_) {
    emit_frames(samples, sink);
    return;
  }
  while (!samples.empty()) {
    const size_t take = std::min(kBlockSize - input_block_.size(), samples.size());
    input_block_.insert(input_block_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (input_block_.size() == kBlockSize) run_block(sink);
  }
}

void FrameResampler::emit_frames(std::span<const float> samples, const Sink& sink) {
  while (!samples.empty()) {
    const size_t take = std::min(frame_samples_ - frame_buffer_.size(), samples.size());
    frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (frame_buffer_.size() == frame_samples_) {
      sink(frame_buffer_);
      frame_buffer_.clear();
    }
  }
}

void FrameResampler::flush(const Sink& sink) {
  // Drains the resampler to the end of the input: the last samples of a recording (its last word)
  // come out whole, and the zeros that complete a block are not emitted as extra silence.
  if (resampler_ && (!input_block_.empty() || resampler_->holds_input())) {
    if (auto out = resampler_->finish(input_block_)) emit_frames(*out, sink);
    input_block_.clear();
  }
  if (!frame_buffer_.empty()) {
    frame_buffer_.resize(frame_samples_, 0.f);
    sink(frame_buffer_);
    frame_buffer_.clear();
  }
}

}  // namespace corvale::audio_toolkit::audio
