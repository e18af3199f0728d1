#pragma once
// Device-rate mono samples to fixed-length frames at the output rate (16 kHz frames of 480
// samples for the recorder).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace corvale::audio_toolkit::audio {

// Synchronous FFT resampler for one channel. The rate ratio is reduced to P:Q; input is taken in
// segments of m·P samples (at most 1024, sized for fast transforms), each low-pass filtered in the
// frequency domain with a windowed-sinc kernel as long as the segment, its spectrum cut (or padded)
// to m·Q bins and turned back into m·Q output samples, joined by overlap-add. The kernel's delay
// (about 10 ms) is taken off the start of the output, so output sample j lies at input time j·P/Q;
// every call answers the output its input completed, so the count varies from call to call and
// input short of a whole segment waits for the next call or for finish().
class FftResampler {
 public:
  static Result<std::unique_ptr<FftResampler>> create(uint32_t input_rate, uint32_t output_rate);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  // The view stays valid until the next call.
  Result<std::span<const float>> process(std::span<const float> input);
  // The end of the stream: takes the last input and answers everything still owed for it, that is
  // all output up to the input's duration, and nothing beyond. The resampler starts afresh after.
  Result<std::span<const float>> finish(std::span<const float> input);

  // Input has arrived since the start (or the last finish), so finish() still owes output.
  bool holds_input() const { return in_total_ > 0; }
  size_t segment_in() const { return seg_in_; }
  size_t segment_out() const { return seg_out_; }

 private:
  FftResampler() = default;
  void run_segment(const float* in);
  void restart();

  size_t seg_in_ = 0, seg_out_ = 0;
  uint64_t p_ = 1, q_ = 1;
  size_t delay_ = 0;        // output samples of kernel delay
  size_t skip_left_ = 0;    // of delay_, still to drop from the output
  uint64_t in_total_ = 0;   // input since the start of the stream
  uint64_t out_total_ = 0;  // output answered since the start of the stream
  struct Plans;
  std::unique_ptr<Plans> plans_;
  std::vector<float> pending_;
  std::vector<float> overlap_;
  std::vector<float> output_;
};

class FrameResampler {
 public:
  using Sink = std::function<void(std::span<const float>)>;

  static constexpr size_t kBlockSize = 1024;

  // Errors: "frame duration too short", "Failed to create resampler". Neither happens with the
  // rates of real devices and the recorder's 30 ms.
  static Result<FrameResampler> create(uint32_t input_rate, uint32_t output_rate,
                                       std::chrono::nanoseconds frame_duration);

  void push_samples(std::span<const float> samples, const Sink& sink);
  void emit_frames(std::span<const float> samples, const Sink& sink);
  void flush(const Sink& sink);

  size_t frame_samples() const { return frame_samples_; }
  size_t buffered_frame_samples() const { return frame_buffer_.size(); }
  size_t buffered_input_samples() const { return input_block_.size(); }
  bool resampling() const { return resampler_ != nullptr; }

 private:
  void run_block(const Sink& sink);

  std::vector<float> input_block_;
  std::vector<float> frame_buffer_;
  std::shared_ptr<FftResampler> resampler_;
  size_t frame_samples_ = 0;
};

}  // namespace corvale::audio_toolkit::audio
