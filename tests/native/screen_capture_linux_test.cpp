// The system-audio tap over a private PulseAudio server (no display needed, so these run in the
// normal test binary): a sine played into the null sink reaches the recorder as 16 kHz blocks,
// also after a pause; what this process plays (its cues) is not recorded while another
// program's sound is; streams are followed and closed again; a server that dies mid-recording ends in a stop
// error instead of a hang; destroying a recorder waits for the block being delivered; and with no
// server nothing is offered.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "audio/audio_feedback.h"
#include "audio_toolkit/audio/system_audio.h"
#include "native/audio_host.h"
#include "native/screen_capture.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "support/wav.h"

namespace corvale::native::screen_capture {
namespace {

using audio_toolkit::audio::system_audio::SystemAudioRecorder;
using testing::eventually;
using testing::PulseServer;

class PulseTap : public ::testing::Test {
 protected:
  void SetUp() override { enable_pulse_taps(); }
  void TearDown() override { SimSystemAudio::instance().reset(); }
};

// What the recorder hands on, from the tap's thread.
struct Received {
  std::mutex mu;
  std::vector<float> samples;
  int level_sets = 0;

  void attach(SystemAudioRecorder& r) {
    r.set_sample_callback([this](std::vector<float> block) {
      std::lock_guard l(mu);
      samples.insert(samples.end(), block.begin(), block.end());
    });
    r.set_level_callback([this](std::vector<float> levels) {
      std::lock_guard l(mu);
      if (levels.size() == 16) ++level_sets;
    });
  }
  std::vector<float> take() {
    std::lock_guard l(mu);
    return std::exchange(samples, {});
  }
  size_t size() {
    std::lock_guard l(mu);
    return samples.size();
  }
};

// The tone's frequency from its zero crossings between the first and last loud sample at 16 kHz;
// 0 when nothing loud arrived.
// The pitch of the longest stretch of sound. On a busy machine a followed stream that delivers late
// has silence mixed in where its samples were due (they come after it), so the estimate is taken
// within one unbroken stretch rather than from the first loud sample to the last.
double tone_frequency(const std::vector<float>& s, size_t min_samples = 4000) {
  constexpr size_t kGap = 80;  // 5 ms below the level: a sine at 0.5 dips under it for ~1 ms only
  size_t best_first = 0, best_last = 0, first = 0, quiet = kGap;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) <= 0.3f) {
      ++quiet;
      continue;
    }
    if (quiet >= kGap) first = i;
    quiet = 0;
    if (i - first > best_last - best_first) best_first = first, best_last = i;
  }
  if (best_last - best_first < min_samples) return 0;
  int crossings = 0;
  for (size_t i = best_first + 1; i <= best_last; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(best_last - best_first) / 16000.0);
}

// Another program playing a file into the default output, as a call does: its stream stays open
// while the test listens, so a tap that follows it late on a busy machine still hears it.
testing::ChildProcess play_in_background(const PulseServer& server, const std::filesystem::path& wav) {
  // PULSE_SERVER names the test's server while it lives, for the programs it starts too.
  return testing::ChildProcess({"/usr/bin/paplay", wav.string()}, {},
                               (server.dir() / (wav.filename().string() + ".out")).string());
}

std::filesystem::path write_tone(const PulseServer& server, int hz = 440, double seconds = 1.0,
                                 const char* name = "tone.wav") {
  auto path = server.dir() / name;
  EXPECT_TRUE(testing::write_wav(path, testing::sine(hz, 0.5, seconds, 48000, 2), 48000, 2));
  return path;
}

float peak(const std::vector<float>& s) {
  float p = 0;
  for (float v : s) p = std::max(p, std::fabs(v));
  return p;
}

TEST_F(PulseTap, ASinePlayedIntoTheNullSinkReachesTheRecorderAlsoAfterAPause) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  ASSERT_TRUE(eventually([] { return screen_capture_is_available(); }));
  EXPECT_TRUE(screen_capture_check_permission());
  const auto tone = write_tone(server, 440, 20.0);  // as long as the wait for it

  Received got;
  SystemAudioRecorder r;
  got.attach(r);
  ASSERT_TRUE(r.initialize());
  ASSERT_TRUE(r.start_at());
  // Each segment: the tone is heard at 440 Hz (a wrong sample format or rate would not be).
  for (int segment = 0; segment < 2; ++segment) {
    SCOPED_TRACE(segment);
    auto player = play_in_background(server, tone);
    std::vector<float> heard;
    ASSERT_TRUE(eventually([&] {
      auto more = got.take();
      heard.insert(heard.end(), more.begin(), more.end());
      const double hz = tone_frequency(heard);
      return hz > 420 && hz < 460;
    })) << "heard "
        << heard.size() << " samples at " << tone_frequency(heard) << " Hz";
    player.signal(SIGKILL);  // so that the next segment cannot hear this one's stream
    player.wait();
    if (segment == 0) {
      ASSERT_TRUE(r.pause());
      ASSERT_TRUE(r.resume_at());  // a new stream on a new connection
    }
  }
  auto stopped = r.stop();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->empty());  // with a sample callback nothing is buffered
  std::lock_guard l(got.mu);
  EXPECT_GT(got.level_sets, 0);
}

// The start cue is played by this process, the call by another: only the call is recorded, even
// while both play at once.
TEST_F(PulseTap, AnotherProgramsSoundIsRecordedAndThisProcesssOwnPlaybackIsNot) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  ASSERT_TRUE(eventually([] { return screen_capture_is_available(); }));
  std::string why;
  auto host = audio_host::make_pulse_audio_host(why);
  ASSERT_TRUE(host) << why;
  audio_host::set_default_host(host);
  const auto cue = write_tone(server, 1000, 1.5, "cue.wav");
  const auto call = write_tone(server, 440, 3.0, "call.wav");

  Received got;
  SystemAudioRecorder r;
  got.attach(r);
  ASSERT_TRUE(r.initialize());
  ASSERT_TRUE(r.start_at());
  // The cue alone: the tap hears silence.
  ASSERT_TRUE(audio_feedback::play_audio_file(cue, std::nullopt));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the mix runs a little behind
  const auto during_cue = got.take();
  EXPECT_GT(during_cue.size(), 16000u) << "no silence delivered while only the cue played";
  EXPECT_LT(peak(during_cue), 0.02f);

  // Both at once: the call arrives at its own pitch, untouched by the cue's.
  auto own = std::async(std::launch::async, [&] { return audio_feedback::play_audio_file(cue, std::nullopt); });
  // Twice the cue's length: a cue mixed in would pull the pitch of the one stretch of sound far off.
  auto player = play_in_background(server, call);
  EXPECT_TRUE(own.get());
  std::vector<float> heard;
  EXPECT_TRUE(eventually([&] {
    auto more = got.take();
    heard.insert(heard.end(), more.begin(), more.end());
    const double hz = tone_frequency(heard);
    return hz > 430 && hz < 450;
  })) << "heard " << heard.size() << " samples at " << tone_frequency(heard) << " Hz, peak " << peak(heard);
  ASSERT_TRUE(r.stop());
  audio_host::set_default_host(nullptr);
}

TEST_F(PulseTap, EveryStreamIsClosedAgain) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  auto streams = [&] {
    auto listed = server.pactl({"list", "short", "source-outputs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return std::count(listed.out.begin(), listed.out.end(), '\n');
  };
  EXPECT_TRUE(screen_capture_request_permission());
  EXPECT_TRUE(eventually([&] { return streams() == 0; }));

  TapManager* tap = screen_capture_create();
  ASSERT_NE(tap, nullptr);
  ASSERT_EQ(screen_capture_initialize(
                tap, [](const float*, size_t, uint32_t, void*) {}, nullptr),
            0);
  ASSERT_EQ(screen_capture_start(tap), 0);
  EXPECT_EQ(screen_capture_start(tap), 0);  // already capturing
  EXPECT_EQ(streams(), 0);                  // nothing plays: nothing is followed
  // One stream for the program that plays, for as long as it plays.
  const auto tone = write_tone(server, 440, 3.0);
  testing::ChildProcess player({"/usr/bin/paplay", tone.string()}, {}, (server.dir() / "paplay.txt").string());
  EXPECT_TRUE(eventually([&] { return streams() == 1; }));
  EXPECT_EQ(player.wait(20000), 0);
  EXPECT_TRUE(eventually([&] { return streams() == 0; }));
  EXPECT_EQ(screen_capture_stop(tap), 0);
  EXPECT_TRUE(eventually([&] { return streams() == 0; }));
  screen_capture_destroy(tap);
}

TEST_F(PulseTap, AServerThatGoesAwayEndsTheCaptureAndTheStopReportsIt) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  ASSERT_TRUE(eventually([] { return screen_capture_is_available(); }));
  Received got;
  SystemAudioRecorder r;
  got.attach(r);
  ASSERT_TRUE(r.initialize());
  ASSERT_TRUE(r.start_at());
  ASSERT_TRUE(eventually([&] { return got.size() > 0; }));  // the idle monitor delivers silence

  testing::LogCapture log("corvale::native::screen_capture_linux", spdlog::level::err);
  server.kill();
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : log.at(spdlog::level::err))
      if (m.starts_with("Corvale: system audio stream failed")) return true;
    return false;
  }));
  auto stopped = r.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Failed to stop system audio capture cleanly");

  EXPECT_TRUE(eventually([] { return !screen_capture_is_available(); }));
  auto again = r.start_at();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Failed to start system audio capture");
}

TEST_F(PulseTap, DestroyingARecorderWaitsForTheBlockInDelivery) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  ASSERT_TRUE(eventually([] { return screen_capture_is_available(); }));
  std::atomic<int> blocks{0};
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  auto r = std::make_unique<SystemAudioRecorder>();
  r->set_sample_callback([&](std::vector<float>) {
    ++blocks;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a slow consumer
    if (destroyed) ++after_destroy;
  });
  ASSERT_TRUE(r->initialize());
  ASSERT_TRUE(r->start_at());
  ASSERT_TRUE(eventually([&] { return blocks > 3; }));
  r.reset();
  destroyed = true;
  const int seen = blocks;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(blocks, seen);
  EXPECT_EQ(after_destroy, 0);
}

TEST_F(PulseTap, WithoutAServerNothingIsOfferedAndNoTapStarts) {
  PulseServer nobody(false);
  EXPECT_TRUE(eventually([] { return !screen_capture_is_available(); }));
  EXPECT_FALSE(screen_capture_check_permission());
  EXPECT_FALSE(screen_capture_request_permission());
  SystemAudioRecorder r;
  auto init = r.initialize();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message, "Call audio requires macOS 14.2 or later");

  TapManager* tap = screen_capture_create();
  ASSERT_NE(tap, nullptr);
  ASSERT_EQ(screen_capture_initialize(
                tap, [](const float*, size_t, uint32_t, void*) {}, nullptr),
            0);
  EXPECT_EQ(screen_capture_start(tap), -1);
  EXPECT_EQ(screen_capture_stop(tap), 0);  // nothing was running
  screen_capture_destroy(tap);
}

}  // namespace
}  // namespace corvale::native::screen_capture
