// The audio host over a private PulseAudio server (no display needed, so these run in the normal
// test binary): a tone played into the null sink reaches the recorder at its level, also after a
// pause; the device list is the server's sources and sinks; stored selections, the PortAudio
// names among them, open the device they named; a server that dies during a recording ends it
// through the recorder's error path, and the next recording finds the next server; with no
// server the host is PortAudio's.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio_toolkit/audio/device.h"
#include "audio_toolkit/audio/recorder.h"
#include "native/audio_host.h"
#include "support/log_capture.h"
#include "support/memory_settings_store.h"
#include "support/pulse_server.h"
#include "support/wav.h"

namespace corvale::native::audio_host {
namespace {

namespace device = audio_toolkit::audio::device;
using audio_toolkit::audio::AudioRecorder;
using managers::audio::AudioRecordingManager;
using managers::audio::RecordingStopOutcome;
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

// 16 kHz frames handed to a frame callback, from the recorder's worker.
struct Frames {
  std::mutex mu;
  std::vector<float> samples;
  void add(const std::vector<float>& f) {
    std::lock_guard l(mu);
    samples.insert(samples.end(), f.begin(), f.end());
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

// The loud part of what was heard: from the first to the last sample above a third of full scale.
std::vector<float> loud_part(const std::vector<float>& s) {
  auto loud = [](float v) { return std::fabs(v) > 0.3f; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

double frequency(const std::vector<float>& s) {
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return s.empty() ? 0 : crossings / 2.0 / (static_cast<double>(s.size()) / 16000.0);
}

std::filesystem::path write_tone(const PulseServer& server) {
  auto path = server.dir() / "tone.wav";
  EXPECT_TRUE(testing::write_wav(path, testing::sine(440, 0.5, 1.0, 48000, 2), 48000, 2));
  return path;
}

// Plays the tone and collects frames until the whole tone has been heard.
std::vector<float> hear_tone(const PulseServer& server, Frames& frames) {
  auto played = server.play(write_tone(server));
  EXPECT_EQ(played.status, 0) << played.err;
  std::vector<float> heard;
  eventually([&] {
    auto more = frames.take();
    heard.insert(heard.end(), more.begin(), more.end());
    return loud_part(heard).size() > 15000;
  });
  return loud_part(heard);
}

TEST(PulseAudioHost, APlayedToneReachesTheRecorderAtItsLevelAlsoAfterAPause) {
  PulseServer server;
  ASSERT_TRUE(server.wait_ready());
  auto host = pulse_host();
  ASSERT_TRUE(host);
  Frames frames;
  AudioRecorder rec;
  rec.with_host(host).with_frame_callback([&](std::vector<float> f) { frames.add(f); });
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(false));
  for (int segment = 0; segment < 2; ++segment) {
    SCOPED_TRACE(segment);
    const auto tone = hear_tone(server, frames);
    // One second at 16 kHz; 440 Hz; the RMS of a sine of amplitude 0.5 (stereo mixed to mono
    // keeps it): a wrong format, rate or channel count would show in one of them.
    EXPECT_NEAR(static_cast<double>(tone.size()), 16000, 800);
    EXPECT_NEAR(frequency(tone), 440, 10);
    EXPECT_NEAR(testing::rms(tone.data(), tone.size()), 0.5 / std::sqrt(2.0), 0.03);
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

// The recording manager of the program on the pulse host, with the stored selection given.
struct Manager {
  testing::MemorySettingsStore store;
  Frames frames;
  std::shared_ptr<AudioRecordingManager> m;

  explicit Manager(std::optional<std::string> selected = std::nullopt) {
    auto record = settings::get_default_settings();
    record.selected_microphone = std::move(selected);
    settings::write_settings(store, record);
    m = AudioRecordingManager::create({.settings = &store, .resource_dir = CORVALE_FIXTURES_DIR});
    managers::audio::AudioRouting routing;
    routing.cloud_is_active = [] { return true; };
    routing.cloud_feed_audio = [this](std::span<const float> f) {
      frames.add(std::vector<float>(f.begin(), f.end()));
      return true;
    };
    m->set_routing(std::move(routing));
  }
  ~Manager() { m.reset(); }
};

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
  Manager rec("HDA Intel PCH: ALC3246 Analog (hw:1,0)");
  ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, op));
  EXPECT_EQ(rec.m->active_microphone(), "USB Headset [headset_b]");
  const auto tone = hear_tone(server, rec.frames);
  EXPECT_NEAR(testing::rms(tone.data(), tone.size()), 0.5 / std::sqrt(2.0), 0.03);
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
    Manager m(c.stored);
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
  Manager rec;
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

  testing::LogCapture log("corvale_app_lib::native::audio_host", spdlog::level::info);
  auto host = make_linux_audio_host();
  ASSERT_NE(host, nullptr);
  const auto lines = log.at(spdlog::level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Audio devices through PortAudio: no sound server answered")) << lines[0];
  EXPECT_TRUE(host->devices().has_value());
}

}  // namespace
}  // namespace corvale::native::audio_host
