// The simulated audio host as the platform installs it: the default host of `--platform sim`,
// scripted through the `mic` verb of the control channel.
#include <cmath>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/recorder.h"
#include "host/app.h"
#include "host/sim.h"
#include "native/audio_host.h"
#include "native/audio_host_sim.h"
#include "support/test_app.h"
#include "support/wav.h"

namespace corvale::native {
namespace {

using namespace std::chrono_literals;

TEST(SimAudioPlugin, MicVerbFeedsTheDefaultHostsRecorder) {
  testing::TempDir tmp;
  const auto wav = tmp.path() / "tone.wav";
  const double seconds = 0.6;
  ASSERT_TRUE(testing::write_wav(wav, testing::sine(440, 0.5, seconds, 16000), 16000, 1));

  testing::TestApp t(
      {.bridge = true, .configure = [](host::Builder& b) { b.plugin(audio_host::make_audio_plugin()); }});
  auto sim = t.app().try_state<SimAudioHost>();
  ASSERT_TRUE(sim);
  // The recorder below is given no host, so it hears the tone only if the plugin has made this
  // same object the default.
  EXPECT_EQ(audio_host::default_host(), sim);

  auto c = t.client();
  // Both refusals come before the good call: a missing argument has a fixed message, and a path to
  // no file fails as well. Success answers with JSON null.
  auto missing = c.sim("mic", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The mic verb needs a \"wav\" file path");
  ASSERT_FALSE(c.sim("mic", {{"wav", (tmp.path() / "absent.wav").string()}}));
  auto played = c.sim("mic", {{"wav", wav.string()}});
  ASSERT_TRUE(played) << played.error().message;
  EXPECT_EQ(*played, nullptr);

  std::mutex mu;
  std::vector<float> frames;
  audio_toolkit::audio::AudioRecorder rec;  // on the default host
  // The mutex guards frames, which this callback appends to while the test's own loop reads the
  // size.
  rec.with_frame_callback([&](std::vector<float> f) {
    std::lock_guard l(mu);
    frames.insert(frames.end(), f.begin(), f.end());
  });
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(false));
  ASSERT_TRUE(sim->wait_until_signal_done("Simulated Microphone", 60s));
  // 0.6 s at 16000 Hz is 9600 samples. The checks below use it as the index where the tone ends,
  // counting from the first recorded frame.
  const size_t tone = static_cast<size_t>(seconds * 16000);
  // Some of the silence that follows, however slowly a busy machine delivers it.
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    {
      // The lock ends with this inner block, before the sleep, so the callback can append while
      // the test waits.
      std::lock_guard l(mu);
      if (frames.size() > tone + 1600) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rec.stop());
  ASSERT_TRUE(rec.close());

  std::lock_guard l(mu);
  // The loop also ends at its deadline, so the length is checked again. It also keeps the unsigned
  // subtraction below from wrapping.
  ASSERT_GT(frames.size(), tone + 1600);
  // The window is frames 1600 to 8000, which leaves 1600 off each end of the tone. A sine of
  // amplitude 0.5 has an RMS of 0.5/√2, about 0.354.
  EXPECT_NEAR(testing::rms(frames.data() + 1600, tone - 3200), 0.5 / std::sqrt(2.0), 0.02);
  // The silence is measured from frame 10400, 800 past the tone's end. More than 11200 frames are
  // there, so at least 800 are measured.
  EXPECT_LT(testing::rms(frames.data() + tone + 800, frames.size() - tone - 800), 0.01);
}

// The same plugin on the Linux platform must add neither the simulated host nor its verb.
TEST(SimAudioPlugin, LeavesLinuxAlone) {
  testing::TestApp t({.platform = host::Platform::Linux,
                      .configure = [](host::Builder& b) { b.plugin(audio_host::make_audio_plugin()); }});
  EXPECT_FALSE(t.app().try_state<SimAudioHost>());
  EXPECT_FALSE(t.app().sim_verbs().contains("mic"));
}

}  // namespace
}  // namespace corvale::native
