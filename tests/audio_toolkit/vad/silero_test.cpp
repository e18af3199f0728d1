// The Silero detector on the shipped model: construction errors, frame-length checks, and speech
// versus silence on synthesised speech.
#include "audio_toolkit/vad/silero.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/wav.h"

namespace corvale::audio_toolkit::vad {
namespace {

const std::filesystem::path kModel = std::filesystem::path(CORVALE_BUILD_DIR) / "resources/models/silero_vad_v4.onnx";
const std::filesystem::path kSpeech = std::filesystem::path(CORVALE_FIXTURES_DIR) / "speech_16k.wav";

// Answers null on failure, so callers assert the pointer before use. EXPECT is used because
// gtest's ASSERT macros cannot return from a non-void function; the streamed message, and with it
// error(), is evaluated only when the check fails.
std::unique_ptr<SileroVad> make(float threshold) {
  auto v = SileroVad::create(kModel, threshold);
  EXPECT_TRUE(v.has_value()) << v.error().message;
  return v ? std::move(*v) : nullptr;
}

// Fraction of whole frames answered Speech.
double voiced_fraction(SileroVad& vad, const std::vector<float>& audio) {
  size_t voiced = 0, frames = 0;
  // A tail shorter than 480 samples is left out, as the detector takes whole frames only.
  for (size_t at = 0; at + 480 <= audio.size(); at += 480, ++frames) {
    auto v = vad.is_voice(std::span(audio).subspan(at, 480));
    EXPECT_TRUE(v.has_value());
    // A failed frame counts as unvoiced but stays in the total.
    voiced += v.value_or(false);
  }
  // Audio without one whole frame gives 0.0, so a caller expecting 0.0 must make sure there is
  // audio.
  return frames ? static_cast<double>(voiced) / static_cast<double>(frames) : 0.0;
}

TEST(SileroVad, ThresholdOutsideZeroToOneIsRefused) {
  // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
  // through. The bounds themselves are accepted, as the last two lines show.
  for (float t : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    auto v = SileroVad::create(kModel, t);
    ASSERT_FALSE(v.has_value()) << t;
    EXPECT_EQ(v.error().message, "threshold must be between 0.0 and 1.0");
  }
  EXPECT_TRUE(SileroVad::create(kModel, 0.f).has_value());
  EXPECT_TRUE(SileroVad::create(kModel, 1.f).has_value());
}

TEST(SileroVad, MissingModelNamesTheRuntimeError) {
  auto v = SileroVad::create("/nonexistent/vad.onnx", 0.3f);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().message.starts_with("Failed to create VAD: ")) << v.error().message;
  EXPECT_NE(v.error().message.find("/nonexistent/vad.onnx"), std::string::npos);
}

TEST(SileroVad, FramesMustHoldExactly480Samples) {
  auto vad = make(0.3f);
  ASSERT_TRUE(vad);
  // One short, one over and empty: the length must match exactly, and nothing is padded or cut.
  for (size_t n : {479u, 481u, 0u}) {
    auto v = vad->push_frame(std::vector<float>(n, 0.f));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, fmt::format("expected 480 samples, got {}", n));
  }
}

TEST(SileroVad, SpeechIsMostlyVoicedAndSilenceIsNot) {
  auto speech = corvale::testing::read_wav(kSpeech);
  ASSERT_EQ(speech.rate, 16000);
  // Without this, an empty fixture would satisfy the 0.0 expected from the strict detector further
  // down.
  ASSERT_GT(speech.samples.size(), 16000u) << "speech fixture missing: " << kSpeech;

  auto vad = make(0.3f);
  ASSERT_TRUE(vad);
  EXPECT_GT(voiced_fraction(*vad, speech.samples), 0.6);
  // The same detector goes on from the speech without a reset, so having just heard a voice must
  // not make even one silent frame count as voiced.
  EXPECT_EQ(voiced_fraction(*vad, std::vector<float>(480 * 50, 0.f)), 0.0);
  EXPECT_EQ(voiced_fraction(*vad, corvale::testing::sine(50, 0.001, 1.5, 16000)), 0.0);

  // Nothing exceeds a threshold of 1.
  auto strict = make(1.f);
  ASSERT_TRUE(strict);
  EXPECT_EQ(voiced_fraction(*strict, speech.samples), 0.0);
}

TEST(SileroVad, ModelStepCarriesItsStateAndAcceptsAnyLength) {
  auto vad = make(0.3f);
  ASSERT_TRUE(vad);
  auto speech = corvale::testing::read_wav(kSpeech);
  ASSERT_GT(speech.samples.size(), 480u * 40);
  // The same frame scores differently once the recurrent state has heard speech before it.
  std::span<const float> frame(speech.samples.data() + 480 * 30, 480);
  auto fresh = make(0.3f);
  auto first = fresh->vad_model.compute(frame);
  // Frames 0 to 29 come directly before `frame`, so this model reaches it with real context while
  // `fresh` meets it cold.
  for (size_t i = 0; i < 30; ++i) ASSERT_TRUE(vad->vad_model.compute(std::span(speech.samples).subspan(i * 480, 480)));
  auto after = vad->vad_model.compute(frame);
  ASSERT_TRUE(first && after);
  EXPECT_NE(*first, *after);
  // Calling the model directly bypasses the 480-sample check of push_frame, so 512 samples must go
  // through.
  auto longer = vad->vad_model.compute(std::span(speech.samples).subspan(0, 512));
  ASSERT_TRUE(longer.has_value()) << longer.error().message;
  EXPECT_GE(*longer, 0.f);
  EXPECT_LE(*longer, 1.f);
}

TEST(SileroVad, BoundStepsScoreAsTheCopyingRunDoes) {
  // The step over pre-bound tensors, its two state buffers swapping, against a plain run that
  // copies the state in and out, frame by frame, also across a change of frame length and back.
  auto session = onnx::Session::from_file(kModel, {.intra_op_threads = 1, .inter_op_threads = 1});
  ASSERT_TRUE(session.has_value()) << session.error().message;
  auto vad = make(0.3f);
  ASSERT_TRUE(vad);
  auto speech = corvale::testing::read_wav(kSpeech);
  ASSERT_GT(speech.samples.size(), 480u * 60);
  // 128 values fill the 2 x 1 x 64 state shape. Zeros must match the state a new detector starts
  // from, or the first frame would already differ.
  std::vector<float> h(128, 0.f), c(128, 0.f);
  size_t at = 0;
  for (size_t i = 0; i < 60; ++i) {
    // An empty frame too: it must not score the previous frame's samples again.
    const size_t n = i == 25 || i == 26 ? 512 : i == 40 ? 0 : 480;
    std::span<const float> frame(speech.samples.data() + at, n);
    at += n;
    onnx::NamedTensors in;
    in.emplace_back("input", onnx::Tensor::f32({1, static_cast<int64_t>(n)}, {frame.begin(), frame.end()}));
    in.emplace_back("sr", onnx::Tensor::i64({1}, {16000}));
    in.emplace_back("h", onnx::Tensor::f32({2, 1, 64}, h));
    in.emplace_back("c", onnx::Tensor::f32({2, 1, 64}, c));
    // Results are read by position below, in the order of these names: score, then the two state
    // tensors.
    auto want = (*session)->run(in, {"output", "hn", "cn"});
    auto got = vad->vad_model.compute(frame);
    ASSERT_EQ(got.has_value(), want.has_value()) << "frame " << i;
    // When the plain run refuses a frame, h and c keep their last values, so the frames that
    // follow also check that the detector's state was left alone.
    if (!want) continue;
    h = *(*want)[1].second.floats();
    c = *(*want)[2].second.floats();
    EXPECT_FLOAT_EQ(*got, (*(*want)[0].second.floats())[0]) << "frame " << i;
  }
}

}  // namespace
}  // namespace corvale::audio_toolkit::vad
