// Onset, hangover and pre-roll of the smoothed detector, driven by a scripted inner detector.
#include "audio_toolkit/vad/smoothed.h"

#include <deque>

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::vad {
namespace {

// Answers the scripted verdicts in order: 'v' voiced, '.' not voiced, 'e' an error.
class Scripted : public VoiceActivityDetector {
 public:
  explicit Scripted(std::deque<char>* script) : script_(script) {}
  Result<FrameVerdict> push_frame(std::span<const float> frame) override {
    char c = script_->empty() ? '.' : script_->front();
    if (!script_->empty()) script_->pop_front();
    if (c == 'e') return fail("scripted failure");
    return c == 'v' ? FrameVerdict::speech(frame) : FrameVerdict::noise();
  }

 private:
  std::deque<char>* script_;
};

struct Harness {
  std::deque<char> script;
  SmoothedVad vad{std::make_unique<Scripted>(&script), 15, 15, 2};
  float next_value = 0.f;

  // Feeds one frame per script character (each frame filled with its running number) and answers
  // 'N' for Noise, 'S' for Speech (the length of each Speech answer goes to lengths), 'E' for an error.
  std::string run(const std::string& verdicts, std::vector<size_t>* lengths = nullptr,
                  std::vector<float>* first_values = nullptr) {
    std::string out;
    for (char c : verdicts) {
      script.push_back(c);
      std::vector<float> frame(480, next_value++);
      auto v = vad.push_frame(frame);
      if (!v) {
        out += 'E';
        continue;
      }
      out += v->is_speech() ? 'S' : 'N';
      if (v->is_speech() && lengths) lengths->push_back(v->samples.size());
      if (v->is_speech() && first_values) first_values->push_back(v->samples.front());
    }
    return out;
  }
};

TEST(SmoothedVad, SpeechStartsAtTheSecondVoicedFrameWithThePreRoll) {
  Harness h;
  std::vector<size_t> lengths;
  EXPECT_EQ(h.run("vv", &lengths), "NS");
  EXPECT_EQ(lengths, (std::vector<size_t>{960}));

  Harness later;
  lengths.clear();
  std::vector<float> firsts;
  EXPECT_EQ(later.run(std::string(20, '.') + "vv", &lengths, &firsts), std::string(21, 'N') + "S");
  EXPECT_EQ(lengths, (std::vector<size_t>{7680}));
  EXPECT_EQ(firsts, (std::vector<float>{6.f}));  // frames 6..21, oldest first, the current one last
}

TEST(SmoothedVad, AnIsolatedVoicedFrameNeverStartsSpeech) {
  Harness h;
  EXPECT_EQ(h.run(".v.v..v."), "NNNNNNNN");
}

TEST(SmoothedVad, HangoverCarriesFifteenFramesThenEnds) {
  Harness h;
  std::vector<size_t> lengths;
  ASSERT_EQ(h.run("vv"), "NS");
  EXPECT_EQ(h.run("v" + std::string(16, '.'), &lengths), std::string(16, 'S') + "N");
  EXPECT_EQ(lengths, std::vector<size_t>(16, 480));  // each answer carries only its own frame
  EXPECT_FALSE(h.vad.in_speech());
  // The next onset carries the frames kept since speech ended (the 16th noise frame and this one).
  lengths.clear();
  EXPECT_EQ(h.run("vv", &lengths), "NS");
  EXPECT_EQ(lengths, (std::vector<size_t>{3 * 480}));
}

TEST(SmoothedVad, ResetRestartsTheOnset) {
  Harness h;
  ASSERT_EQ(h.run("vvv"), "NSS");
  h.vad.reset();
  EXPECT_FALSE(h.vad.in_speech());
  EXPECT_EQ(h.run("vv"), "NS");
}

TEST(SmoothedVad, InnerErrorsPassThroughAndLeaveCountersAlone) {
  Harness h;
  EXPECT_EQ(h.run("vev"), "NES");  // the onset count survived the error
  Harness in_speech;
  ASSERT_EQ(in_speech.run("vv"), "NS");
  EXPECT_EQ(in_speech.run("e"), "E");
  EXPECT_TRUE(in_speech.vad.in_speech());
}

}  // namespace
}  // namespace corvale::audio_toolkit::vad
