#pragma once
// Frame-by-frame speech detection on 16 kHz mono audio.
#include <span>

#include "util/result.h"

namespace corvale::audio_toolkit::vad {

struct FrameVerdict {
  enum class Kind { Speech, Noise };
  Kind kind = Kind::Noise;
  // For Speech: the samples to treat as speech, valid until the detector's next call.
  std::span<const float> samples;

  static FrameVerdict speech(std::span<const float> s) { return {Kind::Speech, s}; }
  static FrameVerdict noise() { return {}; }
  bool is_speech() const { return kind == Kind::Speech; }
};

// Needs exclusive access for every call; share one between threads only behind a lock.
class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<FrameVerdict> push_frame(std::span<const float> frame) = 0;
  virtual Result<bool> is_voice(std::span<const float> frame) {
    auto v = push_frame(frame);
    if (!v) return std::unexpected(v.error());
    return v->is_speech();
  }
  virtual void reset() {}
};

}  // namespace corvale::audio_toolkit::vad
