// The shipped voice-activity model loads through our ONNX Runtime layer and tells speech from
// silence on 30 ms frames.
#include <algorithm>

#include <gtest/gtest.h>

#include "onnx/session.h"
#include "support/wav.h"

namespace corvale::onnx {
namespace {

const std::filesystem::path kModel = std::filesystem::path(CORVALE_BUILD_DIR) / "resources/models/silero_vad_v4.onnx";
const std::filesystem::path kSpeech = std::filesystem::path(CORVALE_FIXTURES_DIR) / "speech_16k.wav";

// Runs the model over consecutive 480-sample frames, carrying its recurrent state, and answers the
// highest speech probability seen.
float peak_probability(Session& s, const std::vector<float>& audio) {
  // Both states are flat buffers of 2 x 1 x 64 = 128 zeros, matching the shape given to the
  // tensors below. They are local, so one call's audio can't influence the next call on the same
  // session.
  std::vector<float> h(2 * 64, 0.f), c(2 * 64, 0.f);
  float peak = 0.f;
  // A last frame shorter than 480 samples is dropped: 1000 samples give two frames and leave 40
  // unread.
  for (size_t at = 0; at + 480 <= audio.size(); at += 480) {
    NamedTensors in;
    in.emplace_back("input", Tensor::f32({1, 480}, std::vector<float>(audio.begin() + at, audio.begin() + at + 480)));
    // The empty shape makes this a scalar, which still carries one value.
    in.emplace_back("sr", Tensor::i64({}, {16000}));
    in.emplace_back("h", Tensor::f32({2, 1, 64}, h));
    in.emplace_back("c", Tensor::f32({2, 1, 64}, c));
    // The results are read by position below, so the order of these names decides which tensor is
    // the probability and which are the states.
    auto out = s.run(in, {"output", "hn", "cn"});
    EXPECT_TRUE(out.has_value()) << out.error().message;
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // above and the loop is left by hand. -1 lies below every valid probability.
    if (!out) return -1.f;
    const auto& p = *(*out)[0].second.floats();
    EXPECT_EQ(p.size(), 1u);
    EXPECT_GE(p[0], 0.f);
    EXPECT_LE(p[0], 1.f);
    peak = std::max(peak, p[0]);
    // Without copying the new state back, each frame would be scored as if it were the first.
    h = *(*out)[1].second.floats();
    c = *(*out)[2].second.floats();
  }
  return peak;
}

TEST(SileroModel, LoadsWithItsTensorNames) {
  auto s = Session::from_file(kModel,
                              {.intra_op_threads = 1, .inter_op_threads = 1, .optimization = OptimizationLevel::All});
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ((*s)->input_names(), (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ((*s)->output_names(), (std::vector<std::string>{"output", "hn", "cn"}));
}

TEST(SileroModel, SpeechScoresHighAndSilenceLow) {
  auto s = Session::from_file(kModel);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto speech = testing::read_wav(kSpeech).samples;  // mono
  // More than one second of audio at 16 kHz is required, so an empty or cut fixture fails here and
  // not as a puzzling low score.
  ASSERT_GT(speech.size(), 16000u) << "speech fixture missing: " << kSpeech;
  EXPECT_GT(peak_probability(**s, speech), 0.8f);
  // 480 * 20 zeros are twenty whole frames, or 600 ms of silence.
  EXPECT_LT(peak_probability(**s, std::vector<float>(480 * 20, 0.f)), 0.2f);
}

TEST(SileroModel, RefusesAMissingOrGarbageModel) {
  auto missing = Session::from_file("/nonexistent/model.onnx");
  ASSERT_FALSE(missing.has_value());
  // The message must name the path, so that whoever reads it can tell which model failed to load.
  EXPECT_NE(missing.error().message.find("/nonexistent/model.onnx"), std::string::npos);

  auto garbage_path = std::filesystem::temp_directory_path() / "corvale_garbage.onnx";
  {
    std::FILE* f = std::fopen(garbage_path.c_str(), "wb");
    std::fputs("not a model at all", f);
    std::fclose(f);
  }
  EXPECT_FALSE(Session::from_file(garbage_path).has_value());
  std::filesystem::remove(garbage_path);
}

TEST(OnnxSession, WrongInputIsAnErrorNotACrash) {
  auto s = Session::from_file(kModel);
  ASSERT_TRUE(s.has_value());
  NamedTensors in;
  // The one tensor given has the right name and shape, so the failure can come from the absent sr,
  // h and c.
  in.emplace_back("input", Tensor::f32({1, 480}, std::vector<float>(480)));
  auto out = (*s)->run(in, {"output"});  // required inputs missing
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace corvale::onnx
