#pragma once
// Turns a detector's raw per-frame verdicts into speech segments with an onset, a hangover and a
// pre-roll of the frames before the onset.
#include <deque>
#include <memory>
#include <vector>

#include "audio_toolkit/vad/vad.h"

namespace corvale::audio_toolkit::vad {

class SmoothedVad : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, size_t pre_roll_frames, size_t hangover_frames,
              size_t onset_frames);

  Result<FrameVerdict> push_frame(std::span<const float> frame) override;
  // The inner detector keeps its state.
  void reset() override;

  bool in_speech() const { return in_speech_; }

 private:
  std::deque<std::vector<float>> frames_;
  std::vector<float> joined_;
  std::unique_ptr<VoiceActivityDetector> inner_detector_;
  size_t pre_roll_frames_, hangover_frames_, onset_frames_;
  size_t hangover_left_ = 0;
  size_t onset_count_ = 0;
  bool in_speech_ = false;
};

}  // namespace corvale::audio_toolkit::vad
