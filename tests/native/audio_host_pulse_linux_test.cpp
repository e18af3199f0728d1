// The audio host over a private PulseAudio server (no display needed, so these run in the normal
// test binary): a tone played into the null sink reaches the recorder at its level, also after a
// pause; the device list is the server's sources and sinks; stored selections, the PortAudio
// names among them, open the device they named; a server that dies during a recording ends it
// through the recorder's error path, and the next recording finds the next server; with no
// server the host is PortAudio's.
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio_toolkit/audio/device.h"
#include "audio_toolkit/audio/recorder.h"
#include "native/audio_host.h"
#include "support/log_capture.h"
#include "support/heard_tone.h"
#include "support/recording_manager.h"
#include "support/pulse_server.h"

namespace corvale::native::audio_host {
namespace {

namespace device = audio_toolkit::audio::device;
using audio_toolkit::audio::AudioRecorder;
using audio::AudioRecordingManager;
using audio::RecordingStopOutcome;
using testing::eventually;
using testing::PulseServer;

constexpr const char* kDisconnected =
    "Microphone disconnected. Your visit is paused; finish it to save the captured audio.";

// Two sources described alike; the second carries what the null sink plays and the ALSA card
// and device that PortAudio named "...(hw:1,0)".
const std::vector<std::string> kHeadsets{
    "module-null-source source_name=headset_a description=USB\\ Headset",
    "module-remap-source source_name=headset_b master=null.monitor "
    "source_properties='device.description=\"USB Headset\" alsa.card=1 alsa.device=0'",
};

std::shared_ptr<Host> pulse_host() {
  std::string why;
  auto host = make_pulse_audio_host(why);
  EXPECT_NE(host, nullptr) << why;
  return host;
}

TEST(PulseAudioHost, APlayedToneReachesTheRecorderAtItsLevelAlsoAfterAPause) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  auto host = pulse_host();
  ASSERT_TRUE(host);
  testing::Frames frames;
  AudioRecorder rec;
  rec.with_host(host).with_frame_callback([&](std::vector<float> f) { frames.add(f.data(), f.size()); });
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(false));
  for (int segment = 0; segment < 2; ++segment) {
    SCOPED_TRACE(segment);
    testing::expect_the_tone(testing::hear_tone(server, frames));
    if (segment == 0) {
      ASSERT_TRUE(rec.pause());
      (void)frames.take();
      ASSERT_TRUE(rec.resume());
    }
  }
  ASSERT_TRUE(rec.stop());
  ASSERT_TRUE(rec.close());
  EXPECT_EQ(rec.capture_error(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return server.pactl({"list", "short", "source-outputs"}).out.empty(); }));
}

TEST(PulseAudioHost, ListsTheServersSourcesAndSinksAndFindsStoredNames) {
  PulseServer server(true, kHeadsets);
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(server.pactl({"set-default-source", "headset_b"}).status, 0);
  auto host = pulse_host();
  ASSERT_TRUE(host);
  auto listed = [](const Result<std::vector<device::AudioDeviceInfo>>& l) {
    std::vector<std::string> out;
    if (l)
      for (auto& d : *l) out.push_back(d.index + ":" + d.name + (d.is_default ? "*" : ""));
    return out;
  };
  // The sink's monitor is no microphone; alike descriptions are told apart.
  EXPECT_EQ(listed(device::list_input_devices(*host)),
            (std::vector<std::string>{"0:USB Headset [headset_a]", "1:USB Headset [headset_b]*"}));
  EXPECT_EQ(listed(device::list_output_devices(*host)), (std::vector<std::string>{"0:Null Output*"}));

  const struct {
    std::string stored;
    std::optional<std::string> opens;
  } cases[] = {
      {"USB Headset [headset_a]", "USB Headset [headset_a]"},
      {"pulse", "USB Headset [headset_b]"},     // PortAudio's ALSA device of the server: its default
      {"pipewire", "USB Headset [headset_b]"},  // the same on a PipeWire desktop
      {"HDA Intel PCH: ALC3246 Analog (hw:1,0)", "USB Headset [headset_b]"},
      {"HDA Intel PCH: ALC3246 Analog (hw:2,0)", std::nullopt},
      {"usb headset [headset_a]", std::nullopt},  // byte for byte
      {"Monitor of Null Output", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto found = device::find_input_device(*host, c.stored);
    ASSERT_TRUE(found) << found.error().message;
    if (!c.opens) {
      EXPECT_EQ(*found, nullptr);
      continue;
    }
    ASSERT_NE(*found, nullptr);
    EXPECT_EQ((*found)->name(), *c.opens);
  }

  // A monitor that is the server's default source is the default input, though not listed.
  ASSERT_EQ(server.pactl({"set-default-source", "null.monitor"}).status, 0);
  auto fallback = host->default_input_device();
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->name(), "Monitor of Null Output");
  EXPECT_EQ(listed(device::list_input_devices(*host)),
            (std::vector<std::string>{"0:USB Headset [headset_a]", "1:USB Headset [headset_b]"}));
}

class PulseRecording : public ::testing::Test {
 protected:
  void TearDown() override { set_default_host(nullptr); }
};

TEST_F(PulseRecording, AStoredSelectionOpensTheDeviceItNamedAndHearsIt) {
  PulseServer server(true, kHeadsets);
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(server.pactl({"set-default-source", "headset_a"}).status, 0);
  set_default_host(pulse_host());
  const auto op = util::Uuid::new_v4();
  // headset_b hears the null sink: PortAudio's name for it opens it and records the tone.
  testing::FramesRecording rec("HDA Intel PCH: ALC3246 Analog (hw:1,0)");
  ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, op));
  EXPECT_EQ(rec.m->active_microphone(), "USB Headset [headset_b]");
  testing::expect_the_tone(testing::hear_tone(server, rec.frames));
  EXPECT_EQ(rec.m->stop_recording("transcribe", op), RecordingStopOutcome::stopped());

  const struct {
    std::optional<std::string> stored;
    std::string opens_or_error;
  } cases[] = {
      {std::nullopt, "USB Headset [headset_a]"},
      {"DEFAULT", "USB Headset [headset_a]"},
      {"pulse", "USB Headset [headset_a]"},
      {"USB Headset [headset_b]", "USB Headset [headset_b]"},
      {"Gone Headset", "Selected microphone is unavailable. Choose another input."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    testing::FramesRecording m(c.stored);
    auto opened = m.m->start_microphone_stream();
    if (opened)
      EXPECT_EQ(m.m->active_microphone(), c.opens_or_error);
    else
      EXPECT_EQ(opened.error().message, c.opens_or_error);
    m.m->stop_microphone_stream();
  }
}

TEST_F(PulseRecording, AServerThatDiesEndsTheRecordingThroughTheRecordersErrorPath) {
  auto server = std::make_unique<PulseServer>();
  ASSERT_TRUE(server->wait_ready());
  set_default_host(pulse_host());
  testing::FramesRecording rec;
  const auto op = util::Uuid::new_v4();
  ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, op));
  ASSERT_TRUE(eventually([&] { return rec.frames.size() > 0; }));  // the idle monitor's silence

  server->kill();
  ASSERT_TRUE(eventually([&] { return rec.m->capture_error().has_value(); }));
  EXPECT_EQ(rec.m->capture_error(), kDisconnected);
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(rec.m->stop_recording("transcribe", op), RecordingStopOutcome::with_warning(kDisconnected));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
  EXPECT_FALSE(rec.m->is_recording());
  EXPECT_FALSE(rec.m->try_start_recording("transcribe", false, util::Uuid::new_v4()));  // nobody to record from

  // The next server (a restarted one) is found by the next recording, on the same host.
  server.reset();
  PulseServer next;
  ASSERT_TRUE(next.wait_ready());
  const auto again = util::Uuid::new_v4();
  (void)rec.frames.take();
  ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, again));
  EXPECT_TRUE(eventually([&] { return rec.frames.size() > 0; }));
  EXPECT_EQ(rec.m->stop_recording("transcribe", again), RecordingStopOutcome::stopped());
}

TEST(LinuxAudioHost, WithoutASoundServerTheDevicesAreReachedThroughPortAudio) {
  PulseServer nobody(false);
  std::string why;
  EXPECT_EQ(make_pulse_audio_host(why), nullptr);
  EXPECT_FALSE(why.empty());

  testing::LogCapture log("corvale::native::audio_host", spdlog::level::info);
  auto host = make_linux_audio_host();
  ASSERT_NE(host, nullptr);
  const auto lines = log.at(spdlog::level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Audio devices through PortAudio: no sound server answered")) << lines[0];
  EXPECT_TRUE(host->devices().has_value());
}

}  // namespace
}  // namespace corvale::native::audio_host
