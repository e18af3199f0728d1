/*
 * Gathers audio frames in one open buffer and decides after each frame whether a window is
 * finished, then converts window positions to and from a JSON timing record. Positions count
 * samples since the session began: offset_ is the position of the buffer's first sample and must
 * advance by exactly what leaves the buffer. A frame can close a window on silence, force a cut in
 * a long one, or trim idle audio. The timing reader checks structure first and number ranges
 * afterwards, and returns the first error it meets.
 */
#include "audio_toolkit/speech_windows.h"

#include <set>

#include <nlohmann/json.hpp>

namespace corvale::audio_toolkit::speech_windows {

std::optional<SpeechWindow> SpeechWindows::push(std::span<const float> samples, bool speech) {
  const size_t n = samples.size();
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  const size_t len = buffer_.size();
  if (speech) {
    speech_run_ += n;
    // An absolute position, so it stays comparable with offset_ after samples have been removed
    // from the front.
    last_speech_end_ = offset_ + len;
    // Confirmation needs 960 samples in an unbroken run, which is two 480-sample frames; a single
    // one between silent frames does not count.
    if (speech_run_ >= kSpeechConfirmSamples) has_speech_ = true;
    silence_run_ = 0;
  } else {
    speech_run_ = 0;
    silence_run_ += n;
    // With 480-sample frames the 14th silent one in a row reaches 6720 and passes the 6400 limit.
    // If the buffer is still under 20000 samples it stays open, and the silence goes on counting
    // until a later silent frame finds it long enough.
    if (silence_run_ >= kClosingSilenceSamples && has_speech_ && len >= kShortestClosedWindow) {
      SpeechWindow window{std::move(buffer_), offset_};
      // A moved-from vector has no promised content, so it is emptied explicitly before the next
      // frame is appended.
      buffer_ = {};
      offset_ += len;
      has_speech_ = false;
      silence_run_ = 0;
      speech_run_ = 0;
      return window;
    }
  }
  if (has_speech_ && len >= kForcedCutSamples) {
    // The quietest 320-sample frame of the last 2 s; the later one among equals.
    const size_t first = len - kCutSearchSpan;
    size_t best = first;
    // Energies are sums of squares, so a negative value marks that no frame has been measured yet.
    double best_energy = -1;
    for (size_t at = first; at + kCutFrame <= len; at += kCutHop) {
      double energy = 0;
      for (size_t i = at; i < at + kCutFrame; ++i) energy += static_cast<double>(buffer_[i]) * buffer_[i];
      if (best_energy < 0 || energy <= best_energy) {
        best_energy = energy;
        best = at;
      }
    }
    // The cut falls after the quietest frame, which therefore ends the window. For a buffer of
    // 480000 samples the search starts at 448000 and the cut lies between 448320 and 480000.
    const size_t cut = best + kCutFrame;
    SpeechWindow window{std::vector<float>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut)),
                        offset_};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut));
    offset_ += cut;
    // The remainder counts as holding speech only if some speech frame ended beyond the cut;
    // offset_ must already have moved for this comparison.
    has_speech_ = last_speech_end_ > offset_;
    // Silence that left with the window must not count towards closing the next one.
    silence_run_ = std::min(silence_run_, buffer_.size());
    return window;
  }
  // Keeps the last 7200 samples (0.45 s), so a window begins a little before its speech is
  // confirmed. With 480-sample frames the trim comes at 16320 samples and drops 9120.
  if (!has_speech_ && len > kIdleLimit) {
    const size_t drop = len - kIdleLeadIn;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    offset_ += drop;
  }
  return std::nullopt;
}

// offset_ moves past the samples handed out, so a caller that needs their start position must read
// offset() before this call.
std::vector<float> SpeechWindows::take_all() {
  std::vector<float> taken = std::move(buffer_);
  buffer_ = {};
  offset_ += taken.size();
  has_speech_ = false;
  silence_run_ = 0;
  speech_run_ = 0;
  return taken;
}

JobTiming JobTiming::from_samples(uint64_t start_sample, uint64_t end_sample) {
  // The division is exact, so no rounding builds up: sample 480000 maps to exactly 30 s.
  constexpr int64_t kNanosPerSample = 1'000'000'000 / kSampleRate;
  return {std::chrono::nanoseconds(static_cast<int64_t>(start_sample) * kNanosPerSample),
          std::chrono::nanoseconds(static_cast<int64_t>(end_sample) * kNanosPerSample)};
}

namespace {

using nlohmann::json;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

nlohmann::ordered_json duration_json(std::chrono::nanoseconds d) {
  // Negative durations are written as zero, since unsigned_field refuses a negative number on
  // reading.
  const int64_t ns = d.count() < 0 ? 0 : d.count();
  return {{"secs", ns / kNanosPerSecond}, {"nanos", ns % kNanosPerSecond}};
}

Result<uint64_t> unsigned_field(const json& v, std::string_view name) {
  // The parser marks only non-negative integers as unsigned, so -1 and 1.0 are both refused.
  if (!v.is_number_unsigned()) return fail("invalid type: `{}` must be an unsigned integer", name);
  return v.get<uint64_t>();
}

Result<std::chrono::nanoseconds> parse_duration(const json& v) {
  const json* secs = nullptr;
  const json* nanos = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length {}, expected a duration of 2 elements", v.size());
    secs = &v[0];
    nanos = &v[1];
  } else if (v.is_object()) {
    // Presence is tested first because operator[] on a const object requires the key to exist.
    if (!v.contains("secs")) return fail("missing field `secs`");
    if (!v.contains("nanos")) return fail("missing field `nanos`");
    secs = &v["secs"];
    nanos = &v["nanos"];
  } else {
    return fail("invalid type: a duration must be an object or an array");
  }
  auto s = unsigned_field(*secs, "secs");
  if (!s) return std::unexpected(s.error());
  auto n = unsigned_field(*nanos, "nanos");
  if (!n) return std::unexpected(n.error());
  if (*n >= static_cast<uint64_t>(kNanosPerSecond)) return fail("invalid value: `nanos` must be below 1000000000");
  // The largest accepted value is 9223372035, which leaves room for any valid nanos without
  // overflowing the signed 64-bit count.
  if (*s > static_cast<uint64_t>(INT64_MAX / kNanosPerSecond) - 1) return fail("invalid value: `secs` is too large");
  return std::chrono::nanoseconds(static_cast<int64_t>(*s) * kNanosPerSecond + static_cast<int64_t>(*n));
}

}  // namespace

std::string job_timing_json(const JobTiming& timing) {
  nlohmann::ordered_json j{{"start", duration_json(timing.start)}, {"end", duration_json(timing.end)}};
  return j.dump();
}

Result<JobTiming> parse_job_timing(std::string_view text) {
  // A key given twice in any object is refused, as a strict reader of the record would.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  json parsed;
  try {
    // The parser would keep one value of a repeated key without complaint, so keys are tracked
    // here with one set per open object. "secs" in both start and end is therefore no duplicate.
    parsed = json::parse(text, [&](int, json::parse_event_t event, json& value) {
      switch (event) {
        case json::parse_event_t::object_start: keys.emplace_back(); break;
        case json::parse_event_t::object_end:
          if (!keys.empty()) keys.pop_back();
          break;
        case json::parse_event_t::key:
          if (!keys.empty() && !keys.back().insert(value.get<std::string>()).second && !duplicate)
            duplicate = value.get<std::string>();
          break;
        default: break;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return fail("{}", e.what());
  }
  // Reported only once the whole text has parsed, so a syntax error takes precedence.
  if (duplicate) return fail("duplicate field `{}`", *duplicate);
  const json* start = nullptr;
  const json* end = nullptr;
  if (parsed.is_array()) {
    if (parsed.size() != 2) return fail("invalid length {}, expected a timing of 2 elements", parsed.size());
    start = &parsed[0];
    end = &parsed[1];
  } else if (parsed.is_object()) {
    if (!parsed.contains("start")) return fail("missing field `start`");
    if (!parsed.contains("end")) return fail("missing field `end`");
    start = &parsed["start"];
    end = &parsed["end"];
  } else {
    return fail("invalid type: the timing must be an object or an array");
  }
  auto s = parse_duration(*start);
  if (!s) return std::unexpected(s.error());
  auto e = parse_duration(*end);
  if (!e) return std::unexpected(e.error());
  return JobTiming{*s, *e};
}

}  // namespace corvale::audio_toolkit::speech_windows
