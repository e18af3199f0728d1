// System-audio capture: the streaming 16 kHz interpolation, the native entry points on a system
// without taps, the tap's mixdown, and the capture buffer's cap.
#include "audio_toolkit/audio/system_audio.h"

#include <numeric>
#include <thread>

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::audio::system_audio {
namespace {

using namespace std::chrono_literals;
namespace sc = native::screen_capture;

std::vector<float> ramp(size_t n, float start = 0.f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ResampleCaptureSamples, InterpolatesAcrossBlocksAndRestartsOnARateChange) {
  std::optional<CaptureResampleState> st;
  // 48 kHz: the first input, then every third one, unchanged; the next block continues the phase.
  auto a = resample_capture_samples(st, ramp(480), 48000);
  ASSERT_EQ(a.size(), 160u);
  for (size_t k = 0; k < a.size(); ++k) EXPECT_FLOAT_EQ(a[k], 3.f * k) << k;
  auto b = resample_capture_samples(st, ramp(480, 480.f), 48000);
  ASSERT_EQ(b.size(), 160u);
  EXPECT_FLOAT_EQ(b[0], 480.f);

  // A new rate restarts: its first sample is output unchanged; at 8 kHz every later input gives
  // the midpoint and itself.
  auto c = resample_capture_samples(st, std::vector<float>{10.f, 20.f, 30.f}, 8000);
  EXPECT_EQ(c, (std::vector<float>{10.f, 15.f, 20.f, 25.f, 30.f}));
  EXPECT_TRUE(resample_capture_samples(st, {}, 8000).empty());
  EXPECT_TRUE(resample_capture_samples(st, std::vector<float>{1.f}, 0).empty());
}

TEST(ScreenCapture, WithoutTapsEveryEntryPointAnswersNoAndInitializeFails) {
  auto& sim = sc::SimSystemAudio::instance();
  sim.reset();
  sim.set_taps_supported(false);
  EXPECT_FALSE(sc::screen_capture_is_available());
  EXPECT_FALSE(sc::screen_capture_check_permission());
  EXPECT_EQ(sc::screen_capture_create(), nullptr);
  EXPECT_EQ(sc::screen_capture_initialize(nullptr, audio_callback, nullptr), -1);
  EXPECT_EQ(sc::screen_capture_start(nullptr), -1);
  EXPECT_EQ(sc::screen_capture_stop(nullptr), -1);
  EXPECT_FALSE(sc::screen_capture_request_permission());
  SystemAudioRecorder r;
  EXPECT_EQ(r.initialize().error().message, "Call audio requires macOS 14.2 or later");
  EXPECT_EQ(r.start_at().error().message, "macOS recorder not initialized");
  EXPECT_EQ(r.resume_at().error().message, "Call audio is unavailable");
  auto stopped = r.stop();  // never started: nothing to hand back
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->empty());

  sim.set_taps_supported(true);
  EXPECT_TRUE(sc::screen_capture_request_permission());
  EXPECT_EQ(sim.running_taps(), 0);
  sim.fail_create(true);
  EXPECT_EQ(r.initialize().error().message, "Failed to create screen capture handle");
  sim.fail_create(false);
  sim.fail_initialize(true);
  EXPECT_EQ(r.initialize().error().message, "Failed to initialize system audio capture");
  sim.fail_initialize(false);
  sim.fail_start(true);
  ASSERT_TRUE(r.initialize());
  EXPECT_EQ(r.start_at().error().message, "Failed to start system audio capture");
}

TEST(SystemAudioRecorder, BuffersTheMixedDownTapAndKeepsItAcrossAPause) {
  auto& sim = sc::SimSystemAudio::instance();
  sim.reset();
  // Stereo frames (L, R) = (k, -k + 2): each mono frame is 1.
  std::vector<float> clip;
  for (int k = 0; k < 4800; ++k) {
    clip.push_back(static_cast<float>(k));
    clip.push_back(static_cast<float>(-k + 2));
  }
  sim.set_format(48000, 2);
  sim.set_signal({clip, 0.f, 0.f});
  sim.set_fast(true);
  std::mutex mu;
  size_t level_sets = 0;
  SystemAudioRecorder r;
  r.set_level_callback([&](std::vector<float> l) {
    std::lock_guard g(mu);
    EXPECT_EQ(l.size(), 16u);
    ++level_sets;
  });
  ASSERT_TRUE(r.initialize());
  ASSERT_TRUE(r.start_at());
  ASSERT_TRUE(sim.wait_until_clip_done(5s));
  ASSERT_TRUE(r.pause());
  ASSERT_TRUE(r.resume_at());
  std::this_thread::sleep_for(30ms);
  auto samples = r.stop();
  ASSERT_TRUE(samples.has_value()) << samples.error().message;
  // 0.1 s of clip at 16 kHz, then silence blocks of the second segment.
  ASSERT_GE(samples->size(), 1600u);
  for (size_t i = 0; i < 1600; ++i) ASSERT_FLOAT_EQ((*samples)[i], 1.f) << i;
  std::lock_guard g(mu);
  EXPECT_GT(level_sets, 0u);
}

TEST(AudioCallback, TheBufferStopsAtItsCapAndTheStopReportsTruncation) {
  auto& sim = sc::SimSystemAudio::instance();
  sim.reset();
  sim.set_signal({});
  auto ctx = std::make_unique<CallbackContext>();
  ctx->samples = std::make_shared<Locked<std::vector<float>>>();
  ctx->capturing = std::make_shared<Locked<bool>>(true);
  ctx->visualiser = std::make_shared<Locked<AudioVisualiser>>(16000u, size_t{512}, size_t{16}, 80.f, 4000.f);
  ctx->resampler = std::make_shared<Locked<std::optional<CaptureResampleState>>>();
  ctx->truncated = std::make_shared<Locked<bool>>(false);
  ctx->samples->value.assign(kMaxBufferedSamples - 100, 0.f);
  const std::vector<float> block(480, 0.5f);
  audio_callback(block.data(), block.size(), 16000, ctx.get());
  EXPECT_EQ(ctx->samples->value.size(), kMaxBufferedSamples);
  EXPECT_TRUE(ctx->truncated->value);
  audio_callback(block.data(), block.size(), 16000, ctx.get());
  EXPECT_EQ(ctx->samples->value.size(), kMaxBufferedSamples);

  ctx->capturing->value = false;  // a block outside capture is dropped
  ctx->truncated->value = false;
  ctx->samples->value.clear();
  audio_callback(block.data(), block.size(), 16000, ctx.get());
  EXPECT_TRUE(ctx->samples->value.empty());

  // Through the recorder: a truncated segment fails its stop after the tap has stopped.
  auto* handle = sc::screen_capture_create();
  ASSERT_NE(handle, nullptr);
  auto* raw = ctx.get();
  ASSERT_EQ(sc::screen_capture_initialize(handle, audio_callback, raw), 0);
  ScreenCaptureRecorder rec(handle, std::move(ctx));
  ASSERT_TRUE(rec.start_segment(true));
  {
    std::lock_guard l(raw->truncated->mu);
    raw->truncated->value = true;
  }
  EXPECT_EQ(rec.stop().error().message, "System audio buffer limit reached; recording was truncated");
  EXPECT_EQ(sim.running_taps(), 0);
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio::system_audio
