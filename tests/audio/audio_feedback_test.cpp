// The start and stop cues: the setting, the generation check that drops a stale start cue, the
// output device choice and the failures that are only logged.
#include "audio/audio_feedback.h"

#include <mutex>

#include <gtest/gtest.h>

#include "native/audio_host_sim.h"
#include "settings/settings_store.h"
#include "support/test_app.h"
#include "support/wav.h"

namespace corvale::audio_feedback {
namespace {

using namespace std::chrono_literals;
using native::SimAudioHost;
using native::SimDeviceSpec;
namespace device = native::audio_host;

// Collects the names reported to the playback observer. The observer captures this object, so the
// destructor replaces it with an empty one before the list goes away. The mutex lets a test poll
// get() while cues are still being reported.
struct Played {
  std::mutex mu;
  std::vector<std::string> sounds;
  Played() {
    set_playback_observer([this](const std::string& s) {
      std::lock_guard l(mu);
      sounds.push_back(s);
    });
  }
  ~Played() { set_playback_observer({}); }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return sounds;
  }
};

// Members are built in order, so the simulated host is the default before the app exists. The
// destructor body runs before any member is destroyed, so pending cues finish while the host, the
// app and the observer are still there.
struct Fixture {
  std::shared_ptr<SimAudioHost> host = [] {
    auto h = SimAudioHost::standard();
    device::set_default_host(h);
    return h;
  }();
  testing::TestApp t;
  Played played;

  explicit Fixture(bool feedback = true, std::optional<std::string> output = std::nullopt) {
    auto store = settings::app_store(t.app());
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE(settings::update_settings(**store, [&](settings::AppSettings& s) -> Result<> {
      s.audio_feedback = feedback;
      s.selected_output_device = output;
      return {};
    }));
  }
  ~Fixture() { EXPECT_TRUE(wait_until_quiet(5s)); }
};

TEST(AudioFeedback, AStopSoonAfterTheStartPlaysOnlyTheStopCue) {
  Fixture f;
  play_recording_start_sound(f.t.app());
  // Comes before the start cue has begun, so that cue is stale by the time it would play and is
  // dropped.
  play_recording_stop_sound(f.t.app());
  ASSERT_TRUE(wait_until_quiet(5s));
  EXPECT_EQ(f.played.get(), std::vector<std::string>{kStopSound});
  // The speakers played the stop cue itself (48 kHz mono, repeated on both channels).
  auto cue = testing::read_wav(std::filesystem::path(CORVALE_BUILD_DIR) / "resources/rec_stop.wav");
  auto out = f.host->played("Simulated Speakers");
  ASSERT_GE(out.size(), cue.samples.size() * 2);
  // The output is interleaved stereo, so cue sample i is expected at 2i and 2i + 1. Checking one
  // sample in 97 is enough to catch a shift or a wrong rate.
  for (size_t i = 0; i < cue.samples.size(); i += 97) {
    ASSERT_FLOAT_EQ(out[2 * i], cue.samples[i]) << i;
    ASSERT_FLOAT_EQ(out[2 * i + 1], cue.samples[i]) << i;
  }
}

TEST(AudioFeedback, AStartCuePlaysToItsEndBeforeALaterStopAndOnlyTheNewestStartPlays) {
  Fixture f;
  play_recording_start_sound(f.t.app());
  play_recording_start_sound(f.t.app());  // supersedes the first before it plays
  // Waits up to about a second (500 polls of 2 ms) for the cue to be reported. A stop sent earlier
  // would supersede it, as in the test above.
  for (int i = 0; i < 500 && f.played.get().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(f.played.get(), std::vector<std::string>{kStartSound});  // now playing
  play_recording_stop_sound(f.t.app());
  ASSERT_TRUE(wait_until_quiet(5s));
  EXPECT_EQ(f.played.get(), (std::vector<std::string>{kStartSound, kStopSound}));
}

TEST(AudioFeedback, OffPlaysNothingAndAMissingDeviceFallsBackToTheDefault) {
  {
    // This fixture lives in its own scope so that its destructor clears its observer before the
    // next fixture installs another.
    Fixture off(false);
    play_recording_start_sound(off.t.app());
    play_sound_for_generation(off.t.app(), kStopSound, std::nullopt);
    ASSERT_TRUE(wait_until_quiet(5s));
    EXPECT_TRUE(off.played.get().empty());
    EXPECT_TRUE(off.host->played("Simulated Speakers").empty());
  }
  // The selected name is not on the host. The extra device added next shows that the fallback
  // takes the default and not just some other output.
  Fixture unplugged(true, "USB Speakers");
  unplugged.host->add_device(SimDeviceSpec::speakers("Desk Speakers", {{2, 44100, 48000, device::SampleFormat::F32}}));
  play_sound_for_generation(unplugged.t.app(), kStopSound, std::nullopt);
  ASSERT_TRUE(wait_until_quiet(5s));
  EXPECT_FALSE(unplugged.host->played("Simulated Speakers").empty());
  EXPECT_TRUE(unplugged.host->played("Desk Speakers").empty());

  // The device is named in the call, so the unplugged one in the settings plays no part. The
  // samples are checked right after the return, without waiting for quiet.
  ASSERT_TRUE(play_audio_file(std::filesystem::path(CORVALE_BUILD_DIR) / "resources/rec_start.wav", "Desk Speakers"));
  EXPECT_FALSE(unplugged.host->played("Desk Speakers").empty());
  auto missing = play_audio_file("/nonexistent/rec_start.wav", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("/nonexistent/rec_start.wav"), std::string::npos);
}

TEST(AudioFeedback, ResourcePathsStayInsideTheResourceDirectory) {
  const std::filesystem::path dir = "/app/resources";
  // A leading "resources/" stands for the directory itself and is dropped; other relative paths
  // are appended whole.
  EXPECT_EQ(*resolve_resource(dir, "resources/rec_start.wav"), dir / "rec_start.wav");
  EXPECT_EQ(*resolve_resource(dir, "models/x.onnx"), dir / "models/x.onnx");
  // Refused are an empty path, an absolute one, one that climbs out through ".." and the bare
  // prefix, which names no file.
  for (const char* bad : {"", "/etc/passwd", "resources/../../etc/passwd", "resources"})
    EXPECT_FALSE(resolve_resource(dir, bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvale::audio_feedback
