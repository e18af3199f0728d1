#pragma once
// The raw sample file: 32-bit IEEE floats, little-endian, one after another, no header. The
// recorder's chunk files and the chunked transcription's persisted windows are such files (both
// 16 kHz mono). They hold clinical audio: written owner-only, and never through a planted link.
//
// Stateless; any thread. Errors read "{path}: {reason}".
#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "util/result.h"

namespace corvale::audio_toolkit::audio::sample_file {

// Writes the samples to a new file at path, mode 0600; a leftover of that name (a symbolic link
// too) is removed first, never followed. A failed write leaves a partial file for the caller.
Result<> write(const std::filesystem::path& path, std::span<const float> samples);

struct Appended {
  size_t samples = 0;      // appended to out
  bool cut_short = false;  // the file ended inside a sample, whose bytes were dropped
};

// Appends the file's samples to out, read straight into its storage; a link at path is refused.
// On failure out is as it was.
Result<Appended> append(const std::filesystem::path& path, std::vector<float>& out);

}  // namespace corvale::audio_toolkit::audio::sample_file
