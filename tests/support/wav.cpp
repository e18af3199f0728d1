/*
 * Stores interleaved float samples as a WAV through libsndfile and loads them back through
 * sound_file::read_sound_file, with a tone generator and a level measure to go with them. Failures
 * come back as false or an empty Wav, not as exceptions thrown here.
 */
#include "support/wav.h"

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "util/sound_file.h"

namespace corvale::testing {

bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate, int channels,
               int subformat) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subformat;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // Five samples in two channels make 2 frames, and the odd sample is not written.
  sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels));
  bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
  sf_close(f);
  return ok;
}

Wav read_wav(const std::filesystem::path& path) {
  auto sound = sound_file::read_sound_file(path);
  // A failed read gives no samples and rate 0, so callers can tell it from a real file.
  if (!sound) return {};
  return {std::move(sound->samples), static_cast<int>(sound->rate), sound->channels};
}

std::vector<float> sine(double hz, double amplitude, double seconds, int rate, int channels) {
  const size_t frames = static_cast<size_t>(std::llround(seconds * rate));
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

// A sine of amplitude 0.5 over whole periods gives about 0.354; n of 0 gives 0 instead of a
// division by zero.
double rms(const float* data, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(data[i]) * data[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

}  // namespace corvale::testing
