/*
 * Passes the inner detector's verdicts through a two-state machine: frames collect in frames_
 * until enough voiced ones in a row open speech, and running out of hangover closes it.
 */
#include "audio_toolkit/vad/smoothed.h"

namespace corvale::audio_toolkit::vad {

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, size_t pre_roll_frames, size_t hangover_frames,
                         size_t onset_frames)
    : inner_detector_(std::move(inner)),
      pre_roll_frames_(pre_roll_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

Result<FrameVerdict> SmoothedVad::push_frame(std::span<const float> frame) {
  frames_.emplace_back(frame.begin(), frame.end());
  while (frames_.size() > pre_roll_frames_ + 1) frames_.pop_front();

  auto voiced = inner_detector_->is_voice(frame);
  if (!voiced) return std::unexpected(voiced.error());

  if (in_speech_) {
    if (*voiced) {
      hangover_left_ = hangover_frames_;
      frames_.clear();
      return FrameVerdict::speech(frame);
    }
    // With hangover_frames_ = 2, two unvoiced frames still pass as speech and the third ends it.
    if (hangover_left_ == 0) {
      in_speech_ = false;
      return FrameVerdict::noise();
    }
    --hangover_left_;
    frames_.clear();
    return FrameVerdict::speech(frame);
  }
  if (!*voiced) {
    onset_count_ = 0;
    return FrameVerdict::noise();
  }
  // With onset_frames_ = 3, two voiced frames answer noise and the third opens speech; an unvoiced
  // one restarts the count.
  if (++onset_count_ < onset_frames_) return FrameVerdict::noise();
  in_speech_ = true;
  hangover_left_ = hangover_frames_;
  onset_count_ = 0;
  joined_.clear();
  // The current frame is already in frames_, so it is joined too.
  for (const auto& f : frames_) joined_.insert(joined_.end(), f.begin(), f.end());
  frames_.clear();
  return FrameVerdict::speech(joined_);
}

void SmoothedVad::reset() {
  frames_.clear();
  joined_.clear();
  hangover_left_ = 0;
  onset_count_ = 0;
  in_speech_ = false;
}

}  // namespace corvale::audio_toolkit::vad
