// The microphone recorder end to end on the simulated audio host: device rates and formats to
// 16 kHz frames, start/pause/resume/stop and their waits, lost devices and failing streams.
#include "audio_toolkit/audio/recorder.h"

#include <thread>

#include <gtest/gtest.h>

#include "audio_toolkit/vad/silero.h"
#include "audio_toolkit/vad/smoothed.h"
#include "native/audio_host_sim.h"
#include "support/wav.h"

namespace corvale::audio_toolkit::audio {
namespace {

using namespace std::chrono_literals;
using device::SampleFormat;
using native::Pace;
using native::SimAudioHost;
using native::SimDeviceSpec;
using native::SimSignal;

const std::filesystem::path kModel = std::filesystem::path(CORVALE_BUILD_DIR) / "resources/models/silero_vad_v4.onnx";
const std::filesystem::path kSpeech = std::filesystem::path(CORVALE_FIXTURES_DIR) / "speech_16k.wav";

// Frames, levels and speech as the recorder's callbacks deliver them.
struct Sink {
  // The callbacks append while the test thread polls, so the vectors need this lock. Tests read
  // them without it only after stop() or pause() has returned.
  std::mutex mu;
  std::vector<std::vector<float>> frames, levels, speech;

  // The callbacks capture this, so the sink must outlive the recorder's use of them. Each test
  // declares the sink before the recorder, which destroys the recorder first.
  void attach(AudioRecorder& r) {
    r.with_frame_callback([this](std::vector<float> f) { add(frames, std::move(f)); })
        .with_level_callback([this](std::vector<float> l) { add(levels, std::move(l)); })
        .with_speech_callback([this](std::vector<float> s) { add(speech, std::move(s)); });
  }
  void add(std::vector<std::vector<float>>& to, std::vector<float> v) {
    std::lock_guard l(mu);
    to.push_back(std::move(v));
  }
  size_t frame_count() {
    std::lock_guard l(mu);
    return frames.size();
  }
  // Polls every 2 ms and returns false once the limit has passed. The count covers everything
  // since the sink was created, so waiting for new frames means adding to the current count.
  bool wait_frames(size_t n, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (frame_count() < n)
      if (std::chrono::steady_clock::now() > end)
        return false;
      else
        std::this_thread::sleep_for(2ms);
    return true;
  }
  std::vector<float> joined() {
    std::lock_guard l(mu);
    std::vector<float> all;
    for (auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  }
};

// The fast pace suits tests that play a signal to its end. Tests that act in the middle of a
// recording ask for Pace::RealTime, so that capture is still running when they do.
std::shared_ptr<SimAudioHost> host_with(const std::string& name, std::vector<device::SupportedConfigRange> ranges,
                                        Pace pace = Pace::Fast) {
  auto host = std::make_shared<SimAudioHost>(pace);
  host->add_device(SimDeviceSpec::microphone(name, std::move(ranges)));
  return host;
}

TEST(AudioRecorder, DeviceRatesAndFormatsBecomeSixteenKilohertzFrames) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    SampleFormat format;
  };
  // Each device offers a single rate and format, so the recorder has no choice but to use the one
  // under test.
  const Case cases[] = {
      {48000, 2, SampleFormat::F32}, {48000, 2, SampleFormat::I16}, {44100, 2, SampleFormat::I16},
      {44100, 1, SampleFormat::I32}, {16000, 1, SampleFormat::U8},  {48000, 1, SampleFormat::I8},
  };
  corvale::testing::TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << device::to_string(c.format));
    // 3 s at 16 kHz are 48,000 samples, exactly 100 frames of 480. A whole number of frames makes
    // any lost or extra block visible in the count.
    const double seconds = 3.0;
    const auto wav = tmp.path() / "tone.wav";
    ASSERT_TRUE(corvale::testing::write_wav(
        wav, corvale::testing::sine(440, 0.5, seconds, static_cast<int>(c.rate), c.channels), static_cast<int>(c.rate),
        c.channels));
    auto host = host_with("Mic", {{c.channels, c.rate, c.rate, c.format}});
    auto signal = SimSignal::wav(wav);
    ASSERT_TRUE(signal.has_value());
    // Trailing silence would add frames before the stop and break the exact count below.
    signal->then_silence = false;
    ASSERT_TRUE(host->play_on_input(std::nullopt, *signal));

    Sink sink;
    AudioRecorder rec;
    sink.attach(rec);
    rec.with_host(host);
    ASSERT_TRUE(rec.open());
    ASSERT_TRUE(rec.start_with_retention(true));
    // Stopping before the signal has been played out would cut the recording short.
    ASSERT_TRUE(host->wait_until_signal_done("Mic", 10s));
    auto kept = rec.stop();
    ASSERT_TRUE(kept.has_value()) << kept.error().message;

    const size_t frames = sink.frame_count();
    EXPECT_EQ(frames, 100u);                // 3 s of 30 ms frames, nothing lost at the stop and no padding block
    EXPECT_EQ(kept->size(), frames * 480);  // retention without a detector keeps every frame
    for (auto& f : sink.frames) ASSERT_EQ(f.size(), 480u);
    auto all = sink.joined();
    // The tone arrives whole: RMS of a 0.5 sine, away from the start and up to its last 10 ms.
    EXPECT_NEAR(corvale::testing::rms(all.data() + 8000, 16000), 0.5 / std::sqrt(2.0), 0.01);
    // The window covers samples 47,820 to 47,979, ending 20 short of the last one. Its 10 ms hold
    // 4.4 cycles of 440 Hz, not a whole number, so the RMS needs a wider tolerance than the
    // one-second window above.
    EXPECT_NEAR(corvale::testing::rms(all.data() + 48000 - 180, 160), 0.5 / std::sqrt(2.0), 0.03);
    ASSERT_TRUE(rec.close());
  }
}

TEST(AudioRecorder, FortyEightKilohertzStereoWavThroughTheMicEntryPoint) {
  corvale::testing::TempDir tmp;
  const auto wav = tmp.path() / "speech_48k_stereo.wav";
  auto speech = corvale::testing::read_wav(kSpeech);
  ASSERT_GT(speech.samples.size(), 16000u);
  // 48 kHz stereo: each 16 kHz sample three times, on both channels.
  std::vector<float> stereo;
  for (float s : speech.samples)
    for (int k = 0; k < 6; ++k) stereo.push_back(s);
  ASSERT_TRUE(corvale::testing::write_wav(wav, stereo, 48000, 2));
  // The vector is interleaved, so its size is divided by the 2 channels before the rate.
  const double seconds = static_cast<double>(stereo.size()) / 2 / 48000;

  auto host = host_with("Mic", {{2, 48000, 48000, SampleFormat::I16}});
  ASSERT_TRUE(host->play_wav_on_default_input(wav));
  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  rec.with_host(host);
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(false));
  ASSERT_TRUE(host->wait_until_signal_done("Mic", 10s));
  // Then silence follows at the real-time pace; it belongs to the capture until stop.
  auto samples = rec.stop();
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(samples->empty());  // retention off, no detector: nothing kept
  const double frames = static_cast<double>(sink.frame_count());
  EXPECT_GE(frames, seconds / 0.03 - 1.0);
  // The extra 10 frames allow for up to 300 ms of silence between the end of the signal and the
  // stop.
  EXPECT_LE(frames, seconds / 0.03 + 1.0 + 10);  // a little trailing silence may be captured
  for (auto& f : sink.frames) ASSERT_EQ(f.size(), 480u);
}

TEST(AudioRecorder, SileroSpeechReachesTheSpeechCallback) {
  auto silero = vad::SileroVad::create(kModel, 0.3f);
  ASSERT_TRUE(silero.has_value());
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  auto speech = SimSignal::wav(kSpeech);
  ASSERT_TRUE(speech.has_value());
  speech->then_silence = false;
  ASSERT_TRUE(host->play_on_input("Mic", *speech));

  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  // Ownership passes down the chain: the smoother takes the Silero detector and the recorder takes
  // the smoother.
  rec.with_host(host).with_vad(std::make_unique<vad::SmoothedVad>(std::move(*silero), 15, 15, 2));
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(true));
  ASSERT_TRUE(host->wait_until_signal_done("Mic", 10s));
  auto kept = rec.stop();
  ASSERT_TRUE(kept.has_value());
  size_t speech_samples = 0;
  for (auto& s : sink.speech) speech_samples += s.size();
  // Retention and the speech callback follow the same verdicts, so both must have received the
  // same number of samples.
  EXPECT_EQ(kept->size(), speech_samples);
  EXPECT_GT(speech_samples, sink.frame_count() * 480 / 2);  // most of the utterance is speech

  // Silence: the next recording keeps nothing.
  ASSERT_TRUE(host->play_on_input("Mic", SimSignal::samples(std::vector<float>(16000 * 2, 0.f), 16000, 1)));
  // Drops the first recording's speech so that the final check concerns the second one only. The
  // recorder stays open and is simply started again.
  sink.speech.clear();
  ASSERT_TRUE(rec.start_with_retention(true));
  ASSERT_TRUE(host->wait_until_signal_done("Mic", 10s));
  auto quiet = rec.stop();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());
  EXPECT_TRUE(sink.speech.empty());
}

TEST(AudioRecorder, DisconnectMidRecordingStopsForwardingAndRefusesResume) {
  // Real-time pace keeps the recording going until the disconnect below.
  auto host = host_with("Mic", {{1, 48000, 48000, SampleFormat::F32}}, Pace::RealTime);
  ASSERT_TRUE(host->play_on_input("Mic", SimSignal::sine(300, 0.3f)));
  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  rec.with_host(host);
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(true));
  ASSERT_TRUE(sink.wait_frames(5));
  {
    // Capture is still running, so the levels are read under the lock. The block must end before
    // frame_count() is called again, since that takes the same non-recursive mutex.
    std::lock_guard l(sink.mu);
    ASSERT_FALSE(sink.levels.empty());  // the meter follows the running capture
    for (auto& lv : sink.levels) ASSERT_EQ(lv.size(), 16u);
    EXPECT_GT(*std::max_element(sink.levels.back().begin(), sink.levels.back().end()), 0.f);
  }
  host->disconnect("Mic");
  // The loss is reported asynchronously, so this polls for about a second at most.
  for (int i = 0; i < 500 && !rec.capture_error(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rec.capture_error(),
            "Microphone disconnected. Your visit is paused; finish it to save the captured audio.");

  auto resumed = rec.resume();
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message,
            "The microphone disconnected. Finish this visit to save the captured audio, then check your microphone.");
  // What was captured before the loss is still answered.
  auto kept = rec.stop();
  ASSERT_TRUE(kept.has_value());
  EXPECT_GE(kept->size(), 5u * 480);
  // Without a detector every forwarded frame is also retained, so the two counts must agree up to
  // the moment of the loss.
  EXPECT_EQ(kept->size(), sink.frame_count() * 480);

  // Opening again (here on another device) clears the stored error.
  ASSERT_TRUE(rec.close());
  auto other = host->add_device(SimDeviceSpec::microphone("Other", {{1, 16000, 16000, SampleFormat::F32}}));
  ASSERT_TRUE(rec.open(other));
  EXPECT_FALSE(rec.capture_error().has_value());
}

TEST(AudioRecorder, PauseFlushesAndResumeContinues) {
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::I16}}, Pace::RealTime);
  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  rec.with_host(host);
  ASSERT_TRUE(rec.open());

  // Pause while idle: the level callback still hears 16 zeros and the outcome is answered.
  ASSERT_TRUE(rec.pause());
  // pause() returns only after the level callback has run, so the result can be checked at once.
  ASSERT_EQ(sink.levels.size(), 1u);
  EXPECT_EQ(sink.levels[0], std::vector<float>(16, 0.f));
  EXPECT_EQ(sink.frame_count(), 0u);

  ASSERT_TRUE(rec.start_with_retention(true));
  ASSERT_TRUE(sink.wait_frames(3));
  ASSERT_TRUE(rec.pause());
  // The flush is finished when pause() returns, which makes this count final.
  const size_t at_pause = sink.frame_count();
  EXPECT_EQ(sink.levels.back(), std::vector<float>(16, 0.f));
  // At real-time pace 100 ms would bring about three more frames if capture were still flowing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.frame_count(), at_pause);  // nothing flows while paused

  ASSERT_TRUE(rec.resume());
  ASSERT_TRUE(sink.wait_frames(at_pause + 3));
  auto kept = rec.stop();
  ASSERT_TRUE(kept.has_value());
  // Audio from before and after the pause ends up in one result, so resuming does not begin a new
  // retention.
  EXPECT_EQ(kept->size(), sink.frame_count() * 480);
}

TEST(AudioRecorder, CommandsNeedAnOpenRecorder) {
  AudioRecorder rec;
  EXPECT_TRUE(rec.close());  // never opened
  // stop() is checked separately below because its result carries samples and does not fit in this
  // list.
  for (auto r : {rec.start_with_retention(false), rec.pause(), rec.resume()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Microphone is not open");
  }
  auto s = rec.stop();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "Microphone is not open");
}

TEST(AudioRecorder, OpenFailuresNameTheReason) {
  AudioRecorder none;
  // A host with no device added has no default input to open.
  none.with_host(std::make_shared<SimAudioHost>());
  auto r = none.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No input device found");

  AudioRecorder u16;
  // The device exists, but its only format is one choose_config skips, so open() fails with a
  // different message.
  u16.with_host(host_with("Odd", {{1, 16000, 16000, SampleFormat::U16}}));
  r = u16.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Input device has no supported implemented sample format");
}

TEST(AudioRecorder, OpenTwiceKeepsTheFirstDevice) {
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  auto other = host->add_device(SimDeviceSpec::microphone("Other", {{1, 16000, 16000, SampleFormat::F32}}));
  AudioRecorder rec;
  rec.with_host(host);
  ASSERT_TRUE(rec.open());
  // The stream may come up after open() has returned, so this waits up to about 400 ms for it.
  for (int i = 0; i < 200 && host->open_input_streams("Mic") == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(rec.open(other));
  // Gives a wrongly opened second stream time to appear before the counts are checked.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(host->open_input_streams("Mic"), 1u);
  EXPECT_EQ(host->open_input_streams("Other"), 0u);
  ASSERT_TRUE(rec.close());
  // No waiting is needed here, because close() returns only once the worker and its stream are
  // gone.
  EXPECT_EQ(host->open_input_streams("Mic"), 0u);  // the stream went with the worker
}

TEST(AudioRecorder, StreamFailuresReachTheCaller) {
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  // A stream that cannot be built: open succeeds, every command finds the worker gone.
  host->fail_next_build("Mic", "device busy");
  AudioRecorder rec;
  rec.with_host(host);
  ASSERT_TRUE(rec.open());
  Result<> r;
  // The worker ends at its own pace, so an early start may fail differently. The loop repeats for
  // about a second until the closed channel is what answers.
  for (int i = 0; i < 200; ++i) {
    r = rec.start_with_retention(false);
    if (!r && r.error().message == "sending on a closed channel") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "sending on a closed channel");
  EXPECT_EQ(rec.stop().error().message, "sending on a closed channel");
  ASSERT_TRUE(rec.close());

  // A stream that refuses to play: Start answers the stream's own text.
  host->fail_play("Mic", "The stream could not start");
  ASSERT_TRUE(rec.open());
  r = rec.start_with_retention(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The stream could not start");
  host->fail_play("Mic", std::nullopt);
  EXPECT_TRUE(rec.start_with_retention(false));
}

TEST(AudioRecorder, LateStartTimesOutAndLeavesTheStreamSuspended) {
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::F32}});
  host->set_play_delay("Mic", 400ms);
  ASSERT_TRUE(host->play_on_input("Mic", SimSignal::sine(440, 0.5f, 1.0)));
  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  // The first limit applies to the start: 100 ms runs out well before the 400 ms play delay, so
  // the caller gives up while the worker is still starting the stream.
  rec.with_host(host).with_timeouts(100ms, 1000ms);
  ASSERT_TRUE(rec.open());
  auto r = rec.start_with_retention(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "timed out waiting on channel");
  // Outlasts what remains of the 400 ms delay, so the late start has already happened when the
  // frame count is checked.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sink.frame_count(), 0u);  // the worker suspended the stream and dropped what came
  EXPECT_FALSE(host->wait_until_signal_done("Mic", 50ms));

  // A later start with time to answer records the whole script: none of it was used up.
  rec.with_timeouts(2000ms, 2000ms);
  host->set_play_delay("Mic", 0ms);
  ASSERT_TRUE(rec.start_with_retention(false));
  ASSERT_TRUE(host->wait_until_signal_done("Mic", 5s));
  ASSERT_TRUE(rec.stop());
  // The 1 s tone is 16,000 samples, or 33 full frames of 480 with 160 samples left over. Fewer
  // than 33 would mean the late start had used up part of it.
  EXPECT_GE(sink.frame_count(), 33u);
}

TEST(AudioRecorder, StopWithRetentionOffAnswersNothing) {
  auto host = host_with("Mic", {{1, 16000, 16000, SampleFormat::F32}}, Pace::RealTime);
  Sink sink;
  AudioRecorder rec;
  sink.attach(rec);
  rec.with_host(host);
  ASSERT_TRUE(rec.open());
  ASSERT_TRUE(rec.start_with_retention(false));
  // Waiting for two frames proves that audio was flowing, so the empty result comes from retention
  // being off and not from a silent device.
  ASSERT_TRUE(sink.wait_frames(2));
  auto s = rec.stop();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->empty());
  // Stop while idle answers too.
  s = rec.stop();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->empty());
}

}  // namespace
}  // namespace corvale::audio_toolkit::audio
