/*
 * Gathers samples until a window is full, then runs one FFT over it and reduces the spectrum to a
 * short array of smoothed band levels. The constructor computes the window curve and each band's
 * bin range once, and feed reuses them together with the FFT's work buffers, so one instance must
 * not be fed from two threads at once.
 */
#include "audio_toolkit/audio/visualizer.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvale::audio_toolkit::audio {

struct AudioVisualiser::Fft {
  kiss_fft_cfg cfg = nullptr;
  std::vector<kiss_fft_cpx> input;
  std::vector<kiss_fft_cpx> spectrum;
  explicit Fft(size_t n)
      : cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), input(n, {0.f, 0.f}), spectrum(n, {0.f, 0.f}) {}
  ~Fft() { kiss_fft_free(cfg); }
};

AudioVisualiser::AudioVisualiser(uint32_t sample_rate, size_t window_size, size_t band_count, float min_freq,
                                 float max_freq)
    : fft_(std::make_shared<Fft>(window_size)), window_size_(window_size), band_count_(band_count) {
  const size_t n = window_size;
  const float nf = static_cast<float>(n);
  window_.resize(n);
  for (size_t i = 0; i < n; ++i)
    window_[i] = 0.5f * (1.f - std::cos(2.f * std::numbers::pi_v<float> * static_cast<float>(i) / nf));

  const float nyquist = static_cast<float>(sample_rate) * 0.5f;
  min_freq = std::min(min_freq, nyquist);
  max_freq = std::min(max_freq, nyquist);
  const float span = max_freq - min_freq;
  const float rate = static_cast<float>(sample_rate);
  const float b = static_cast<float>(band_count);
  auto to_bin = [](float v) { return v > 0.f ? static_cast<size_t>(v) : size_t{0}; };
  for (size_t j = 0; j < band_count; ++j) {
    const float lo_t = static_cast<float>(j) / b, hi_t = static_cast<float>(j + 1) / b;
    // Squaring the fraction makes bands narrow at low frequencies and wide at high ones. For 16000
    // Hz, 512 samples, 16 bands and 80 to 4000 Hz, a bin is 31.25 Hz: the first band covers 80 to
    // 95 Hz, bin 2 alone, and the last 3525 to 4000 Hz, bins 112 to 127.
    const float low = min_freq + lo_t * lo_t * span;
    const float high = min_freq + hi_t * hi_t * span;
    const size_t low_bin = to_bin(low * nf / rate);
    const size_t high_bin = to_bin(high * nf / rate);
    // Gives a band narrower than one bin a bin of its own. The limit of n / 2 below can still
    // leave a band empty, and feed then keeps its level at 0.
    size_t end = std::max(high_bin, low_bin + 1);
    size_t start = std::min(low_bin, n / 2);
    end = std::min(end, n / 2);
    bands_.emplace_back(start, end);
  }
  pending_samples_.reserve(2 * n);
}

AudioVisualiser::~AudioVisualiser() = default;
AudioVisualiser::AudioVisualiser(AudioVisualiser&&) noexcept = default;
AudioVisualiser& AudioVisualiser::operator=(AudioVisualiser&&) noexcept = default;

std::optional<std::vector<float>> AudioVisualiser::feed(std::span<const float> samples) {
  pending_samples_.insert(pending_samples_.end(), samples.begin(), samples.end());
  const size_t n = window_size_;
  if (pending_samples_.size() < n) return std::nullopt;

  float sum = 0.f;
  for (size_t i = 0; i < n; ++i) sum += pending_samples_[i];
  // Subtracting the mean removes a constant offset, which the window would otherwise spread into
  // the lowest bins.
  const float mean = sum / static_cast<float>(n);
  auto& spectrum = fft_->spectrum;
  auto& in = fft_->input;
  for (size_t i = 0; i < n; ++i) in[i] = {(pending_samples_[i] - mean) * window_[i], 0.f};
  kiss_fft(fft_->cfg, in.data(), spectrum.data());

  std::vector<float> levels(band_count_, 0.f);
  for (size_t j = 0; j < band_count_; ++j) {
    auto [start, end] = bands_[j];
    if (!(start < end && end <= n / 2)) continue;
    float power = 0.f;
    for (size_t k = start; k < end; ++k) power += spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    power /= static_cast<float>(end - start);
    const float db = power > 1e-12f ? 20.f * std::log10(std::sqrt(power) / static_cast<float>(n)) : -80.f;
    // Maps -55 dB to 0 and -8 dB to 1. The next line lifts the middle: -31.5 dB gives 0.5, then
    // 0.65 to the power 0.7, about 0.74.
    float level = std::clamp((db + 55.f) / 47.f, 0.f, 1.f);
    levels[j] = std::clamp(std::pow(1.3f * level, 0.7f), 0.f, 1.f);
  }
  // Works in place, so levels[k - 1] is already smoothed while levels[k + 1] is not; the first and
  // last bands keep their values.
  for (size_t k = 1; k + 1 < band_count_; ++k)
    levels[k] = 0.15f * levels[k - 1] + 0.7f * levels[k] + 0.15f * levels[k + 1];

  pending_samples_.clear();
  return levels;
}

}  // namespace corvale::audio_toolkit::audio
