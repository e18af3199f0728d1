// The audio host on PipeWire's pulse server (here because its session manager needs the desktop
// suite's D-Bus session): a tone played into a null sink reaches a recording at its level, the
// device list is PipeWire's, and a pulse server that dies ends the recording through the
// recorder's error path.
#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio_toolkit/audio/device.h"
#include "native/audio_host.h"
#include "support/heard_tone.h"
#include "support/pipewire_server.h"
#include "support/recording_manager.h"

namespace corvale::native::audio_host {
namespace {

namespace device = audio_toolkit::audio::device;
using audio::RecordingStopOutcome;
using testing::eventually;

class PipeWireRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.wait_ready());
    std::string why;
    auto host = make_pulse_audio_host(why);
    ASSERT_NE(host, nullptr) << why;
    set_default_host(host);
  }
  void TearDown() override { set_default_host(nullptr); }

  testing::PipeWireServer server;
};

TEST_F(PipeWireRecording, APlayedToneReachesTheRecordingAtItsLevel) {
  auto host = default_host();
  auto outputs = device::list_output_devices(*host);
  ASSERT_TRUE(outputs) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_TRUE(outputs->front().is_default);
  auto input = host->default_input_device();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->name(), "Monitor of " + outputs->front().name);

  testing::FramesRecording rec;
  const auto op = util::Uuid::new_v4();
  for (int take = 0; take < 2; ++take) {  // the second on the kept connection
    SCOPED_TRACE(take);
    ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, op));
    testing::expect_the_tone(testing::hear_tone(server, rec.frames));
    EXPECT_EQ(rec.m->stop_recording("transcribe", op), RecordingStopOutcome::stopped());
    (void)rec.frames.take();
  }
}

TEST_F(PipeWireRecording, APulseServerThatDiesEndsTheRecordingThroughTheRecordersErrorPath) {
  testing::FramesRecording rec;
  const auto op = util::Uuid::new_v4();
  ASSERT_TRUE(rec.m->try_start_recording("transcribe", false, op));
  ASSERT_TRUE(eventually([&] { return rec.frames.size() > 0; }));
  server.kill_pulse_server();
  ASSERT_TRUE(eventually([&] { return rec.m->capture_error().has_value(); }));
  const std::string lost = "Microphone disconnected. Your visit is paused; finish it to save the captured audio.";
  EXPECT_EQ(rec.m->stop_recording("transcribe", op), RecordingStopOutcome::with_warning(lost));
  EXPECT_FALSE(rec.m->try_start_recording("transcribe", false, util::Uuid::new_v4()));
}

}  // namespace
}  // namespace corvale::native::audio_host
