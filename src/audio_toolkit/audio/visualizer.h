#pragma once
// The level meter: mono samples in, band levels from 0 to 1 out, one array per analysed window.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvale::audio_toolkit::audio {

class AudioVisualiser {
 public:
  AudioVisualiser(uint32_t sample_rate, size_t window_size, size_t band_count, float min_freq, float max_freq);
  ~AudioVisualiser();
  AudioVisualiser(AudioVisualiser&&) noexcept;
  AudioVisualiser& operator=(AudioVisualiser&&) noexcept;

  // Nothing until window_size samples have gathered; then the levels of the first window_size,
  // and everything pending is dropped.
  std::optional<std::vector<float>> feed(std::span<const float> samples);
  void reset() { pending_samples_.clear(); }

  const std::vector<std::pair<size_t, size_t>>& bands() const { return bands_; }
  size_t pending() const { return pending_samples_.size(); }

 private:
  struct Fft;
  std::shared_ptr<Fft> fft_;
  std::vector<float> window_;
  std::vector<std::pair<size_t, size_t>> bands_;
  std::vector<float> pending_samples_;
  size_t window_size_;
  size_t band_count_;
};

}  // namespace corvale::audio_toolkit::audio
