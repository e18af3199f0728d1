/*
 * Turns words into sine tones, and sampled tones back into words. Samples pass from feed_bytes()
 * to feed(), which cuts them into fixed frames; frame() judges each one voiced or silent and
 * tracks sign changes, and end_segment() converts their spacing into a frequency and looks up the
 * word. State carries over between calls, so a tone may still need finish() before take_words()
 * shows it.
 */
#include "fakes/tone_speech.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace corvale::fakes {

namespace {

constexpr int kRate = 16'000;
constexpr size_t kFrame = 160;           // 10 ms
constexpr double kVoicedMeanAbs = 1000;  // a half-scale tone averages about 10,400
constexpr int kHysteresis = 500;         // a crossing counts once the signal passes ±500
constexpr int64_t kEndingSilence = 800;  // 50 ms of silence end a tone
constexpr int64_t kMinTone = 2'400;      // 150 ms
constexpr double kTolerance = 0.06;

void append_silence(std::vector<float>& out, double seconds) {
  out.insert(out.end(), static_cast<size_t>(std::lround(seconds * kRate)), 0.0f);
}

}  // namespace

const ToneTable& default_tones() {
  static const ToneTable tones = {{"patient", 400}, {"denies", 520}, {"chest", 680}, {"pain", 880}, {"today", 1150}};
  return tones;
}

std::vector<float> tone_speech(const std::vector<std::string>& words, const ToneTable& tones) {
  std::vector<float> out;
  append_silence(out, 0.3);
  for (const auto& word : words) {
    const Tone* tone = nullptr;
    for (const auto& t : tones)
      if (t.word == word) tone = &t;
    if (!tone) throw std::invalid_argument("no tone for the word " + word);
    const size_t n = static_cast<size_t>(std::lround(0.45 * kRate));
    for (size_t i = 0; i < n; ++i)
      out.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * tone->hz * double(i) / kRate)));
    // The gap is 4,000 samples, well past kEndingSilence, so a repeated word is heard twice.
    append_silence(out, 0.25);
  }
  return out;
}

ToneRecognizer::ToneRecognizer(ToneTable tones) : tones_(std::move(tones)) {}

void ToneRecognizer::feed(std::span<const int16_t> samples) {
  for (int16_t s : samples) {
    pending_.push_back(s);
    if (pending_.size() == kFrame) {
      frame(pending_);
      pending_.clear();
    }
  }
}

void ToneRecognizer::feed_bytes(std::string_view bytes) {
  std::string joined = odd_byte_ + std::string(bytes);
  odd_byte_.clear();
  if (joined.size() % 2) {
    odd_byte_ = joined.back();
    joined.pop_back();
  }
  std::vector<int16_t> samples(joined.size() / 2);
  // Low byte first: 0x34, 0x12 becomes 0x1234.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(uint16_t(uint8_t(joined[2 * i])) | uint16_t(uint8_t(joined[2 * i + 1])) << 8);
  feed(samples);
}

void ToneRecognizer::finish() {
  // The last frame may be short; frame() averages over its actual length.
  if (!pending_.empty()) frame(pending_);
  pending_.clear();
  if (in_segment_) end_segment();
}

std::vector<std::string> ToneRecognizer::take_words() { return std::exchange(words_, {}); }

void ToneRecognizer::frame(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += std::abs(int(s));
  const bool voiced = sum / double(samples.size()) > kVoicedMeanAbs;
  if (!voiced) {
    at_ += int64_t(samples.size());
    // Five full silent frames in a row (5 × 160 = 800) end the tone; a shorter gap leaves it open.
    if (in_segment_ && (silent_run_ += int64_t(samples.size())) >= kEndingSilence) end_segment();
    return;
  }
  if (!in_segment_) {
    in_segment_ = true;
    voiced_ = crossings_ = 0;
    polarity_ = 0;
  }
  silent_run_ = 0;
  voiced_ += int64_t(samples.size());
  for (int16_t s : samples) {
    // Within ±500 a sample has no sign and the last polarity stands, so noise around zero adds no
    // crossings.
    int p = s > kHysteresis ? 1 : s < -kHysteresis ? -1 : 0;
    if (p != 0 && p != polarity_) {
      if (polarity_ != 0) {
        if (crossings_++ == 0) first_crossing_ = at_;
        last_crossing_ = at_;
      }
      polarity_ = p;
    }
    ++at_;
  }
}

void ToneRecognizer::end_segment() {
  in_segment_ = false;
  // Three crossings span two half periods: at 400 Hz they lie 20 samples apart, so the span is 40
  // and 2 × 16,000 / (2 × 40) gives 400.
  if (voiced_ < kMinTone || crossings_ < 3 || last_crossing_ <= first_crossing_) return;
  // Between the first and the last crossing lie crossings-1 half periods.
  const double hz = double(crossings_ - 1) * kRate / (2.0 * double(last_crossing_ - first_crossing_));
  // The nearest tone within tolerance wins; with none, the segment adds no word.
  const Tone* best = nullptr;
  for (const auto& t : tones_)
    if (std::abs(hz - t.hz) <= kTolerance * t.hz && (!best || std::abs(hz - t.hz) < std::abs(hz - best->hz))) best = &t;
  if (best) words_.push_back(best->word);
}

}  // namespace corvale::fakes
