#pragma once
// WAV fixtures for audio tests: write interleaved float samples in a chosen sub-format, read a
// file back as interleaved float, and make sine tones.
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace corvale::testing {

// subformat: SF_FORMAT_PCM_16, SF_FORMAT_FLOAT, ...; answers false when the file cannot be written.
bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int rate, int channels,
               int subformat = SF_FORMAT_PCM_16);

struct Wav {
  std::vector<float> samples;  // interleaved
  int rate = 0;
  int channels = 0;
};
Wav read_wav(const std::filesystem::path& path);

// `seconds` of a sine at `hz`, the same on every channel.
std::vector<float> sine(double hz, double amplitude, double seconds, int rate, int channels = 1);

double rms(const float* data, size_t n);

// A fresh folder under the system temporary folder, removed with its contents on destruction.

}  // namespace corvale::testing
