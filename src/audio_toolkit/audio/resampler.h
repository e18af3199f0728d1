#pragma once
// Device-rate mono samples to fixed-length frames at the output rate (16 kHz frames of 480
// samples for the recorder).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio_toolkit/audio/real_fft.h"
#include "util/result.h"

namespace corvale::audio_toolkit::audio {

// Synchronous FFT resampler for one channel, by overlap-save. The rate ratio is reduced to P:Q;
// each transform takes a frame of N = m·P input samples, of which the first D repeat the end of
// the previous frame (D + 1 is the length of the Kaiser-windowed sinc kernel), filters it in the
// frequency domain and turns the spectrum, cut (or padded) to m·Q bins, back into m·Q samples, of
// which those past the first D·Q/P are whole. The kernel keeps 0 to 0.91 of the lower Nyquist
// frequency (within 0.01 dB) and takes at least 120 dB off everything at and above it. Its delay
// is taken off the start of the output, so output sample j lies at input time j·P/Q; every call
// answers the output its input completed, so the count varies from call to call, and input short
// of a frame waits for the next call or for finish().
// Latency: no output piece waits for more than 20 ms of input at any rate, the first one of a
// stream included (it comes once the input passes the kernel's centre: 7 ms at 48 kHz, 20 ms at
// 44.1 kHz, at most 1764 samples at any rate); among the frames that keep this, the one with the
// least transform work per input sample is taken, with a kernel longer than the minimum where
// that frame allows one. A rate whose step P alone is longer than 20 ms (11.025 kHz: 441
// samples) is zero-stuffed to a multiple of itself first (5 times, to 55.125 kHz). A rate that no
// such frame serves still resamples: 384 kHz with a frame longer than the usual 4096 samples, and
// a rate whose step stays longer than 20 ms at any stuffing (44.056 kHz: 5507 samples) with the
// shortest frame that holds its kernel, whose pieces then wait for about one step.
class FftResampler {
 public:
  // lanes: those of the power-of-two transforms (tests take the baseline's on any processor).
  static Result<std::unique_ptr<FftResampler>> create(uint32_t input_rate, uint32_t output_rate,
                                                      RealFft::Lanes lanes = RealFft::best_lanes());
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
  // The most new input a frame waits for, in input samples.
  size_t hop_in() const { return (n_ - d_ + stuff_ - 1) / stuff_; }

 private:
  FftResampler() = default;
  void take(std::span<const float> input);
  void run_frame();
  void restart();

  size_t n_ = 0, m_ = 0;    // forward and inverse transform sizes
  size_t d_ = 0;            // input samples each frame repeats from the one before
  size_t first_ = 0;        // index of the first whole output sample of a frame
  size_t prefill_ = 0;      // zeros ahead of a stream, so that its first frame is whole early
  uint64_t p_ = 1, q_ = 1;  // of the stuffed rate
  size_t stuff_ = 1;        // each input sample becomes this many, itself and zeros
  size_t delay_ = 0;        // output samples of kernel delay and prefill
  size_t skip_left_ = 0;    // of delay_, still to drop from the output
  size_t fill_ = 0;         // of frame_, samples present
  uint64_t in_total_ = 0;   // stuffed input since the start of the stream
  uint64_t out_total_ = 0;  // output answered since the start of the stream
  struct Plans;
  std::unique_ptr<Plans> plans_;
  std::vector<float> frame_;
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
