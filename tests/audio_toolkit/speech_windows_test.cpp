// The speech-window cutter on scripted verdicts, and the window timing record.
#include "audio_toolkit/speech_windows.h"

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::speech_windows {
namespace {

using namespace std::chrono_literals;

// Drives one cutter and keeps each window it hands out. Every test builds a fresh Feed, so run
// counts, buffer and offset start over.
struct Feed {
  SpeechWindows windows;
  std::vector<SpeechWindow> out;
  // Pushes `frames` frames of 480 samples of one level and verdict; answers the frame count at
  // which the first window came out (0: none).
  size_t push(size_t frames, bool speech, float level = 0.5f) {
    size_t first = 0;
    for (size_t i = 0; i < frames; ++i) {
      // `level` counts only for speech frames; a silent verdict always goes in with all-zero
      // samples.
      std::vector<float> frame(480, speech ? level : 0.0f);
      if (auto w = windows.push(frame, speech)) {
        out.push_back(std::move(*w));
        // Every window lands in `out`, but only the first sets the count, which is relative to
        // this call and not to the whole feed.
        if (!first) first = i + 1;
      }
    }
    return first;
  }
};

TEST(SpeechWindows, SpeechIsConfirmedByTwoFramesAndClosedByTheFourteenthSilentOne) {
  Feed f;
  f.push(1, true);
  EXPECT_FALSE(f.windows.has_speech());
  f.push(1, false);
  f.push(1, true);
  EXPECT_FALSE(f.windows.has_speech()) << "the run restarts after a silent frame";
  f.push(1, true);
  EXPECT_TRUE(f.windows.has_speech());

  // Exactly one second of speech, then silence: open after 13 silent frames, closed at the 14th.
  Feed h;
  std::vector<float> second(16000, 0.5f);
  EXPECT_FALSE(h.windows.push(second, true));
  EXPECT_EQ(h.push(13, false), 0u);
  EXPECT_EQ(h.push(1, false), 1u);
  ASSERT_EQ(h.out.size(), 1u);
  // 16,000 + 14 * 480 = 22,720: the silence that closes a window is part of it, so the offset
  // moves by the same amount and the buffer ends empty.
  EXPECT_EQ(h.out[0].samples.size(), 22720u);
  EXPECT_EQ(h.out[0].start, 0u);
  EXPECT_EQ(h.windows.offset(), 22720u);
  EXPECT_TRUE(h.windows.buffer().empty());
}

TEST(SpeechWindows, ContinuousSpeechIsCutAtTheLaterOfTheQuietestFrames) {
  Feed f;
  // 990 frames = 475,200 samples; two equally silent stretches inside the last 2 s of the cut.
  f.push(990, true);
  std::vector<float> quiet(320, 0.0f);
  // The zeros go in with a speech verdict, so the cut point has to come from the sample levels and
  // not from the silence rule.
  f.windows.push(quiet, true);  // at 475,200
  f.push(3, true);
  f.windows.push(quiet, true);  // at 476,960
  // The buffer stands at 477,280. Five frames bring it to 479,680, still under 480,000; the sixth
  // reaches 480,160 and forces the cut. The 2,880 samples after the second quiet stretch stay
  // behind as ongoing speech.
  f.push(7, true);
  ASSERT_EQ(f.out.size(), 1u);
  const auto& w = f.out[0];
  // The limit is checked per push, so a 480-sample frame can overshoot 480,000 by at most 479.
  EXPECT_LE(w.samples.size(), 480479u);
  EXPECT_EQ(w.samples.size(), 476960u + 320u);
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(f.windows.offset(), 477280u);
  EXPECT_TRUE(f.windows.has_speech()) << "speech continues past the cut";

  // Uniform speech: every frame is equally quiet, so the last one wins and nothing is kept.
  Feed g;
  g.push(1000, true);
  ASSERT_EQ(g.out.size(), 1u);
  EXPECT_EQ(g.out[0].samples.size(), 480000u);
  EXPECT_FALSE(g.windows.has_speech());
}

TEST(SpeechWindows, SilenceBeforeSpeechIsTrimmedAndCountedInTheStart) {
  Feed f;
  for (int i = 0; i < 334; ++i) {  // ten seconds
    f.push(1, false);
    EXPECT_LE(f.windows.buffer().size(), 16000u);
  }
  EXPECT_GE(f.windows.buffer().size(), 7200u);
  const uint64_t lead = f.windows.buffer().size();
  const uint64_t offset = f.windows.offset();
  // Trimmed samples move from the buffer into the offset, so the two must add up to all 160,320
  // samples fed. That keeps window starts in stream positions.
  EXPECT_EQ(offset + lead, 334u * 480);
  f.push(50, true);
  f.push(14, false);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].start, offset);
  // The untrimmed lead stays in front of the speech: 50 voiced and 14 closing frames add 64 * 480
  // = 30,720 samples to it.
  EXPECT_EQ(f.out[0].samples.size(), lead + 64 * 480);
}

TEST(JobTiming, WritesSecondsAndNanosAndReadsBothForms) {
  // Sample counts are at 16 kHz: 20,000 / 16,000 = 1.25 s, written as 1 s and 250,000,000 ns.
  EXPECT_EQ(job_timing_json(JobTiming::from_samples(0, 20000)),
            R"({"start":{"secs":0,"nanos":0},"end":{"secs":1,"nanos":250000000}})");
  EXPECT_EQ(job_timing_json(JobTiming::from_samples(40000, 52000)),
            R"({"start":{"secs":2,"nanos":500000000},"end":{"secs":3,"nanos":250000000}})");
  auto parsed = parse_job_timing(R"({"end":{"secs":3,"nanos":0},"start":{"nanos":5,"secs":1}})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->start, 1s + 5ns);
  EXPECT_EQ(parsed->end, 3s);
  // Object and array forms may be mixed at either level; an array is read by position, seconds
  // before nanos.
  auto array = parse_job_timing(R"([{"secs":0,"nanos":0},[2,500]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->end, 2s + 500ns);

  // Each text is well-formed JSON that breaks one rule, and the message is compared whole, so
  // rewording an error breaks this table.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"start":{"secs":0,"nanos":0}})", "missing field `end`"},
      {R"({"start":{"secs":0,"nanos":0},"start":{"secs":1,"nanos":0},"end":{"secs":1,"nanos":0}})",
       "duplicate field `start`"},
      {R"({"start":{"secs":0,"nanos":0,"secs":4},"end":{"secs":1,"nanos":0}})", "duplicate field `secs`"},
      {R"({"start":{"secs":0},"end":{"secs":1,"nanos":0}})", "missing field `nanos`"},
      {R"({"start":{"secs":-1,"nanos":0},"end":{"secs":1,"nanos":0}})",
       "invalid type: `secs` must be an unsigned integer"},
      {R"({"start":{"secs":0,"nanos":1000000000},"end":{"secs":1,"nanos":0}})",
       "invalid value: `nanos` must be below 1000000000"},
  };
  for (const auto& [text, error] : refused) {
    auto r = parse_job_timing(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, error) << text;
  }
  EXPECT_FALSE(parse_job_timing("{\"start\":"));
}

}  // namespace
}  // namespace corvale::audio_toolkit::speech_windows
