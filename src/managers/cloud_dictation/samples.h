#pragma once
// The one float-to-PCM conversion of cloud dictation (uploads, Soniox frames): clamp to [-1, 1],
// multiply by 32767 and truncate toward zero, so 1.0 -> 32767 and -1.0 -> -32767. NaN becomes 0
// (converting a NaN to an integer is undefined behaviour).
#include <cmath>
#include <cstdint>
#include <span>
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

}  // namespace corvale::cloud_dictation
