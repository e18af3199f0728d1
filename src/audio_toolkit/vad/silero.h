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

// One model step with the recurrent state carried from call to call. Steps run over tensors bound
// once to buffers of its own; a model whose outputs do not fit them runs the checked, copying path,
// which names what is wrong.
class Vad {
 public:
  explicit Vad(std::unique_ptr<onnx::Session> session);
  ~Vad();
  Vad(Vad&&) noexcept;
  Vad& operator=(Vad&&) noexcept;
  // Speech probability of the frame; any length is accepted.
  Result<float> compute(std::span<const float> frame);

 private:
  struct State;
  Result<float> compute_checked(std::span<const float> frame);
  void bind(size_t frame_samples);

  std::unique_ptr<onnx::Session> session_;
  std::unique_ptr<State> state_;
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
