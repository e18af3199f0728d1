#include "audio_toolkit/audio/resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace corvale::audio_toolkit::audio {

namespace {
// Longer segments mean a sharper filter but more latency and more work when a stop drains it; at
// most 1024 input samples, the size of the blocks the frame resampler feeds.
constexpr size_t kTargetSegment = 1024;
constexpr size_t kMaxSegment = 16384;

bool five_smooth(size_t n) {
  for (size_t f : {2u, 3u, 5u})
    while (n % f == 0) n /= f;
  return n == 1;
}

// The segment multiple m: the longest segment up to 1024 input samples whose transform sizes
// factor into 2, 3 and 5 (kissfft's fast radices); without one, simply the longest.
size_t segment_multiple(size_t p, size_t q) {
  if (p >= kTargetSegment) return 1;
  size_t best = 1;
  bool best_smooth = five_smooth(p) && five_smooth(q);
  for (size_t m = 2; m * p <= kTargetSegment; ++m) {
    const bool smooth = five_smooth(m * p) && five_smooth(m * q);
    if (smooth || !best_smooth) {
      best = m;
      best_smooth = smooth;
    }
  }
  return best;
}
}  // namespace

struct FftResampler::Plans {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  std::vector<kiss_fft_cpx> filter;    // spectrum of the kernel, seg_in + 1 bins
  std::vector<kiss_fft_cpx> spectrum;  // seg_in + 1 bins
  std::vector<kiss_fft_cpx> cut;       // seg_out + 1 bins
  std::vector<float> time_in;          // 2 seg_in
  std::vector<float> time_out;         // 2 seg_out
  ~Plans() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
};

FftResampler::~FftResampler() = default;

Result<std::unique_ptr<FftResampler>> FftResampler::create(uint32_t input_rate, uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) return fail("Failed to create resampler");
  const uint32_t g = std::gcd(input_rate, output_rate);
  const size_t p = input_rate / g, q = output_rate / g;
  const size_t m = segment_multiple(p, q);
  if (m * p > kMaxSegment || m * q > kMaxSegment) return fail("Failed to create resampler");

  std::unique_ptr<FftResampler> r(new FftResampler());
  r->seg_in_ = m * p;
  r->seg_out_ = m * q;
  auto pl = std::make_unique<Plans>();
  pl->forward = kiss_fftr_alloc(static_cast<int>(2 * r->seg_in_), 0, nullptr, nullptr);
  pl->inverse = kiss_fftr_alloc(static_cast<int>(2 * r->seg_out_), 1, nullptr, nullptr);
  if (!pl->forward || !pl->inverse) return fail("Failed to create resampler");

  // Blackman-windowed sinc at the input rate; the cut-off sits just under the lower Nyquist
  // frequency so that the transition band ends before it.
  const size_t taps = r->seg_in_;
  const double cutoff = 0.95 * 0.5 * std::min(1.0, static_cast<double>(q) / static_cast<double>(p));
  const double centre = (static_cast<double>(taps) - 1.0) / 2.0;
  std::vector<double> kernel(taps);
  for (size_t n = 0; n < taps; ++n) {
    double x = static_cast<double>(n) - centre;
    double sinc =
        x == 0.0 ? 1.0 : std::sin(2.0 * std::numbers::pi * cutoff * x) / (2.0 * std::numbers::pi * cutoff * x);
    double w = taps == 1 ? 1.0
                         : 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (taps - 1.0)) +
                               0.08 * std::cos(4.0 * std::numbers::pi * n / (taps - 1.0));
    kernel[n] = 2.0 * cutoff * sinc * w;
  }
  const double sum = std::accumulate(kernel.begin(), kernel.end(), 0.0);
  pl->time_in.assign(2 * r->seg_in_, 0.f);
  // The inverse transform is unnormalised and the spectrum is that of 2·seg_in samples: fold both
  // scale factors into the kernel once.
  for (size_t n = 0; n < taps; ++n)
    pl->time_in[n] = static_cast<float>(kernel[n] / sum / (2.0 * static_cast<double>(r->seg_in_)));
  pl->filter.resize(r->seg_in_ + 1);
  kiss_fftr(pl->forward, pl->time_in.data(), pl->filter.data());
  pl->spectrum.resize(r->seg_in_ + 1);
  pl->cut.assign(r->seg_out_ + 1, kiss_fft_cpx{0.f, 0.f});
  pl->time_out.assign(2 * r->seg_out_, 0.f);
  r->plans_ = std::move(pl);
  r->p_ = p;
  r->q_ = q;
  r->delay_ = static_cast<size_t>(std::llround(centre * static_cast<double>(q) / static_cast<double>(p)));
  r->overlap_.assign(r->seg_out_, 0.f);
  r->pending_.reserve(2 * r->seg_in_ + 2 * kTargetSegment);
  r->output_.reserve(4 * r->seg_out_ + kTargetSegment);
  r->restart();
  return r;
}

void FftResampler::restart() {
  pending_.clear();
  std::fill(overlap_.begin(), overlap_.end(), 0.f);
  skip_left_ = delay_;
  in_total_ = 0;
  out_total_ = 0;
}

void FftResampler::run_segment(const float* in) {
  auto& pl = *plans_;
  // Bins at and above the lower of the two Nyquist frequencies stay zero.
  const size_t kept = std::min(seg_in_, seg_out_);
  std::copy_n(in, seg_in_, pl.time_in.begin());
  std::fill(pl.time_in.begin() + static_cast<std::ptrdiff_t>(seg_in_), pl.time_in.end(), 0.f);
  kiss_fftr(pl.forward, pl.time_in.data(), pl.spectrum.data());
  for (size_t k = 0; k < kept; ++k) {
    const auto& a = pl.spectrum[k];
    const auto& b = pl.filter[k];
    pl.cut[k] = {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
  }
  kiss_fftri(pl.inverse, pl.cut.data(), pl.time_out.data());
  const size_t skip = std::min(skip_left_, seg_out_);
  skip_left_ -= skip;
  const size_t base = output_.size();
  output_.resize(base + seg_out_ - skip);
  float* out = output_.data() + base;
  for (size_t i = skip; i < seg_out_; ++i) *out++ = overlap_[i] + pl.time_out[i];
  out_total_ += seg_out_ - skip;
  std::copy_n(pl.time_out.begin() + static_cast<std::ptrdiff_t>(seg_out_), seg_out_, overlap_.begin());
}

Result<std::span<const float>> FftResampler::process(std::span<const float> input) {
  output_.clear();
  pending_.insert(pending_.end(), input.begin(), input.end());
  in_total_ += input.size();
  size_t used = 0;
  for (; pending_.size() - used >= seg_in_; used += seg_in_) run_segment(pending_.data() + used);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return std::span<const float>(output_);
}

Result<std::span<const float>> FftResampler::finish(std::span<const float> input) {
  output_.clear();
  pending_.insert(pending_.end(), input.begin(), input.end());
  in_total_ += input.size();
  const uint64_t owed = (in_total_ * q_ + p_ / 2) / p_;
  // Zeros push the held input and the kernel's tail out; what they add past the end is cut off.
  for (size_t used = 0; out_total_ < owed; used += seg_in_) {
    if (pending_.size() - used < seg_in_) pending_.resize(used + seg_in_, 0.f);
    run_segment(pending_.data() + used);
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
