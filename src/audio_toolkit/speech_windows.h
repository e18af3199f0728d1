#pragma once
// Cuts a session's 16 kHz mono audio into speech windows, one 480-sample frame and its speech
// verdict at a time. A window closes on a long enough silence after confirmed speech, or is cut at
// its quietest point once it reaches 30 s; without speech the open buffer is trimmed so it never
// holds more than about a second. Owned by one chunked session and used under its lock only; not
// thread-safe on its own.
//
// Also the timing record of a persisted window ("job.json"): {"start":{"secs","nanos"},
// "end":{...}}. Parse errors: "missing field `start`", "missing field `end`", "duplicate field
// `{}`", "invalid type: {}" and nlohmann's own parse message.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::audio_toolkit::speech_windows {

inline constexpr size_t kSampleRate = 16000;
inline constexpr size_t kSpeechConfirmSamples = 960;
inline constexpr size_t kClosingSilenceSamples = 6400;
inline constexpr size_t kShortestClosedWindow = 20000;
inline constexpr size_t kForcedCutSamples = 480000;
inline constexpr size_t kCutSearchSpan = 32000;
inline constexpr size_t kCutFrame = 320;
inline constexpr size_t kCutHop = 160;
inline constexpr size_t kIdleLimit = 16000;
inline constexpr size_t kIdleLeadIn = 7200;

struct SpeechWindow {
  std::vector<float> samples;
  uint64_t start = 0;  // position of the first sample since the session began
};

class SpeechWindows {
 public:
  // Appends one frame with its verdict; a finished window, or nothing.
  std::optional<SpeechWindow> push(std::span<const float> samples, bool speech);
  // Hands out the whole open buffer and resets the runs; the caller decides whether it holds a
  // window (has_speech() before the call).
  std::vector<float> take_all();

  const std::vector<float>& buffer() const { return buffer_; }
  uint64_t offset() const { return offset_; }
  bool has_speech() const { return has_speech_; }

 private:
  std::vector<float> buffer_;
  uint64_t offset_ = 0;
  size_t silence_run_ = 0;
  size_t speech_run_ = 0;
  uint64_t last_speech_end_ = 0;
  bool has_speech_ = false;
};

// A window's place in the session's audio timeline.
struct JobTiming {
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds end{0};
  bool operator==(const JobTiming&) const = default;

  // From sample positions at 16 kHz (62,500 ns a sample).
  static JobTiming from_samples(uint64_t start_sample, uint64_t end_sample);
};

// Compact JSON, keys "start" then "end".
std::string job_timing_json(const JobTiming& timing);
// An object with both keys exactly once, or a two-element array [start, end].
Result<JobTiming> parse_job_timing(std::string_view text);

}  // namespace corvale::audio_toolkit::speech_windows
