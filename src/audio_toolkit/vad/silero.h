#pragma once
// The Silero voice-activity model (version 4) on 30 ms frames at 16 kHz.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio_toolkit/vad/vad.h"
#include "onnx/session.h"

namespace corvale::audio_toolkit::vad {

inline constexpr size_t kSileroFrameSamples = 480;

// One model step with the recurrent state carried from call to call.
class Vad {
 public:
  explicit Vad(std::unique_ptr<onnx::Session> session);
  // Speech probability of the frame; any length is accepted.
  Result<float> compute(std::span<const float> frame);

 private:
  std::unique_ptr<onnx::Session> session_;
  std::vector<float> h_, c_;  // (2, 1, 64) each
  int64_t sr_ = 16000;
};

class SileroVad : public VoiceActivityDetector {
 public:
  // Errors: "threshold must be between 0.0 and 1.0", "Failed to create VAD: {}".
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model, float threshold);

  Result<FrameVerdict> push_frame(std::span<const float> frame) override;

  // Read directly by the chunked session, which runs the model step itself.
  Vad vad_model;
  float threshold;

 private:
  SileroVad(Vad model, float threshold) : vad_model(std::move(model)), threshold(threshold) {}
};

}  // namespace corvale::audio_toolkit::vad
