#pragma once
// Reading a whole sound file (WAV and the other formats libsndfile knows) as float samples.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.h"

namespace corvale::sound_file {

struct SoundFile {
  std::vector<float> samples;  // interleaved
  uint32_t rate = 0;
  uint16_t channels = 0;
};

// The error is the reason alone, so that each caller words the path its own way.
Result<SoundFile> read_sound_file(const std::filesystem::path& path);

}  // namespace corvale::sound_file
