#pragma once
// The one float-to-PCM conversion of cloud dictation (uploads, Soniox frames): clamp to [-1, 1],
// multiply by 32767 and truncate toward zero, so 1.0 -> 32767 and -1.0 -> -32767. NaN becomes 0
// (converting a NaN to an integer is undefined behaviour). And the wire form of PCM frames:
// 16-bit little-endian, whatever this host's byte order.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvale::cloud_dictation {

inline int16_t to_pcm16(float s) {
  if (std::isnan(s)) return 0;
  if (s > 1.0f) s = 1.0f;
  if (s < -1.0f) s = -1.0f;
  return static_cast<int16_t>(s * 32767.0f);
}

inline std::vector<int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float s : samples) out.push_back(to_pcm16(s));
  return out;
}

inline std::string pcm16_le_bytes(std::span<const int16_t> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace corvale::cloud_dictation
