#pragma once
// The fake cloud's speech: each word is a pure tone, recognised from its zero crossings. A tone is
// heard as a word when it lasts at least 150 ms and its frequency lies within 6 % of the word's.
// Test speech (tone_speech): 0.3 s of silence, then per word 0.45 s of its tone at half scale and
// 0.25 s of silence, 16 kHz mono. Audio that never reaches the recogniser is a missing word.
// Threads: a ToneRecognizer belongs to one connection; nothing here is shared.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::fakes {

struct Tone {
  std::string word;
  double hz = 0;
};
using ToneTable = std::vector<Tone>;

// 400 Hz "patient", 520 "denies", 680 "chest", 880 "pain", 1150 "today".
const ToneTable& default_tones();

// The test speech of these words as float samples; a word outside the table throws
// std::invalid_argument.
std::vector<float> tone_speech(const std::vector<std::string>& words, const ToneTable& tones = default_tones());

// Words from a stream of 16-bit samples at 16 kHz, fed in pieces of any size.
class ToneRecognizer {
 public:
  explicit ToneRecognizer(ToneTable tones);
  void feed(std::span<const int16_t> samples);
  // Little-endian 16-bit bytes; an odd byte waits for the next call.
  void feed_bytes(std::string_view bytes);
  // End of audio: a tone still sounding ends here.
  void finish();
  // The words heard since the last call.
  std::vector<std::string> take_words();

 private:
  void frame(std::span<const int16_t> samples);
  void end_segment();

  ToneTable tones_;
  std::vector<int16_t> pending_;  // a frame in the making
  std::string odd_byte_;
  int64_t at_ = 0;  // index of the next sample
  bool in_segment_ = false;
  int64_t voiced_ = 0, silent_run_ = 0;
  int polarity_ = 0;
  int64_t crossings_ = 0, first_crossing_ = 0, last_crossing_ = 0;
  std::vector<std::string> words_;
};

}  // namespace corvale::fakes
