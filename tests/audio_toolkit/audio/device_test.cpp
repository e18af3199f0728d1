// Device listing over the simulated host and over PortAudio on a machine without sound devices.
#include "audio_toolkit/audio/device.h"

#include <thread>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/recorder.h"
#include "native/audio_host.h"
#include "native/audio_host_sim.h"
#include "support/wav.h"

namespace corvale::audio_toolkit::audio::device {
namespace {

using namespace std::chrono_literals;
using native::SimAudioHost;
using native::SimDeviceSpec;
using native::SimSignal;

// One fixed format, mono at 16 kHz: the lowest and the highest rate are the same.
const std::vector<SupportedConfigRange> kMono16k{{1, 16000, 16000, SampleFormat::F32}};

// Renders each device as index, colon and name, with a star for the default, such as "1:USB
// Headset*", so one comparison covers order, index and flag.
std::vector<std::string> names(const std::vector<AudioDeviceInfo>& list) {
  std::vector<std::string> out;
  for (auto& d : list) out.push_back(d.index + ":" + d.name + (d.is_default ? "*" : ""));
  return out;
}

TEST(DeviceListing, InputsAndOutputsInHostOrderWithTheDefaultMarked) {
  SimAudioHost host;
  host.add_device(SimDeviceSpec::microphone("Built-in", kMono16k));
  // The speakers sit between the two microphones on purpose. The headset still gets index 1 and
  // not 2, because indexes count within one direction.
  host.add_device(SimDeviceSpec::speakers("Speakers", kMono16k));
  host.add_device(SimDeviceSpec::microphone("USB Headset", kMono16k));
  host.set_default_input("USB Headset");

  auto inputs = list_input_devices(host);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(names(*inputs), (std::vector<std::string>{"0:Built-in", "1:USB Headset*"}));
  auto outputs = list_output_devices(host);
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(names(*outputs), (std::vector<std::string>{"0:Speakers*"}));

  // The list is read afresh from the host, so the headset moves from index 1 to 0. An index is
  // valid just for the listing it came from.
  host.disconnect("Built-in");
  EXPECT_EQ(names(*list_input_devices(host)), (std::vector<std::string>{"0:USB Headset*"}));
}

TEST(DeviceListing, WithoutADefaultOnlyUnreadableNamesCountAsDefault) {
  SimAudioHost host;
  host.add_device(SimDeviceSpec::microphone("Readable", kMono16k));
  auto unnamed = SimDeviceSpec::microphone("hidden", kMono16k);
  unnamed.unreadable_name = true;
  host.add_device(unnamed);
  host.set_default_input(std::nullopt);
  // No default name and no readable name compare equal: that device is flagged, the other not.
  EXPECT_EQ(names(*list_input_devices(host)), (std::vector<std::string>{"0:Readable", "1:Unknown*"}));
}

TEST(PortAudioHost, AMachineWithoutSoundDevicesListsNone) {
  auto host = native::audio_host::make_linux_audio_host();
  auto all = host->devices();
  ASSERT_TRUE(all.has_value()) << all.error().message;
  // The rest holds only where there is no sound hardware, so other machines skip it instead of
  // failing.
  if (!all->empty()) GTEST_SKIP() << "this machine has sound devices";
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_EQ(host->default_output_device(), nullptr);
  auto inputs = list_input_devices(*host);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_TRUE(inputs->empty());

  // The recorder must turn the missing default device into an error of its own, not a crash on the
  // null pointer.
  AudioRecorder rec;
  rec.with_host(host);
  auto r = rec.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No input device found");
}

TEST(SimAudioHost, MicEntryPointChecksItsFileAndNeedsADefaultMicrophone) {
  auto host = SimAudioHost::standard();
  auto missing = host->play_wav_on_default_input("/nonexistent/clip.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("/nonexistent/clip.wav"), std::string::npos);

  SimAudioHost empty;
  // Without a device name the signal goes to the default input, and this host has no devices.
  auto r = empty.play_on_input(std::nullopt, SimSignal::silence());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No input device found");
}

TEST(SimAudioHost, OutputStreamsRecordWhatTheyPlay) {
  auto host = SimAudioHost::standard();
  auto out = host->default_output_device();
  ASSERT_NE(out, nullptr);
  // Counted in the stream's callback while the test polls it, hence atomic.
  std::atomic<int> calls = 0;
  auto stream = out->build_output_stream(
      {2, 48000, SampleFormat::F32},
      [&](std::span<float> block) {
        for (auto& s : block) s = 0.25f;
        ++calls;
      },
      nullptr);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  // Waits up to about a second for three callbacks, the three blocks the size check below relies
  // on.
  for (int i = 0; i < 500 && calls < 3; ++i) std::this_thread::sleep_for(2ms);
  // Paused before the record is read, so that it is no longer growing.
  ASSERT_TRUE((*stream)->pause());
  auto played = host->played("Simulated Speakers");
  // One block is 960 samples: 10 ms at 48000 Hz is 480 frames, times 2 channels.
  ASSERT_GE(played.size(), 3u * 960);
  EXPECT_EQ(played.size() % 960, 0u);  // whole 10 ms stereo blocks
  EXPECT_EQ(played.front(), 0.25f);

  // The standard speakers do not offer 44100 Hz. The refusal comes when the stream is built,
  // before anything plays.
  auto bad = out->build_output_stream(
      {2, 44100, SampleFormat::F32}, [](std::span<float>) {}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, native::kSimConfigUnsupported);
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio::device
