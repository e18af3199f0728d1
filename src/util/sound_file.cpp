/*
 * Loads a whole sound file through libsndfile into one interleaved float buffer, closing the
 * handle on each path once it is open.
 */
#include "util/sound_file.h"

#include <sndfile.h>

#include <string>

namespace corvale::sound_file {

Result<SoundFile> read_sound_file(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return fail("{}", sf_strerror(nullptr));
  if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0) {
    sf_close(f);
    return fail("unsupported layout");
  }
  SoundFile s;
  s.rate = static_cast<uint32_t>(info.samplerate);
  s.channels = static_cast<uint16_t>(info.channels);
  // The layout check above keeps the channel count within 1 to 64, so it fits uint16_t.
  s.samples.resize(static_cast<size_t>(info.frames) * s.channels);
  const sf_count_t got = sf_readf_float(f, s.samples.data(), info.frames);
  const int err = sf_error(f);
  const std::string text = sf_strerror(f);
  sf_close(f);
  if (err != SF_ERR_NO_ERROR || got < 0) return fail("{}", text);
  // Keeps only what was read: 900 stereo frames leave 1800 floats.
  s.samples.resize(static_cast<size_t>(got) * s.channels);
  return s;
}

}  // namespace corvale::sound_file
