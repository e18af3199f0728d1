// The recording manager on the simulated platform: binding and operation ids, pause and resume
// with the capture clock, routing of captured audio, the stream's device choice, system audio and
// the level preview.
#include "audio/audio.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "identity/user_session.h"
#include "native/audio_host_sim.h"
#include "native/screen_capture.h"
#include "settings/settings_store.h"
#include "support/recording_manager.h"
#include "support/test_app.h"

namespace corvale::audio {
namespace {

using namespace std::chrono_literals;
using native::SimAudioHost;
using native::SimDeviceSpec;
using Kind = RecordingStopOutcome::Kind;
namespace sc = native::screen_capture;
namespace device = audio_toolkit::audio::device;

// Recordings mostly run under kOp; kOther plays the caller whose operation id does not match.
const util::Uuid kOp = util::Uuid::new_v4();
const util::Uuid kOther = util::Uuid::new_v4();

// Blocks handed to the routing slots, with the operation id they came with.
struct Routed {
  std::mutex mu;
  // Each entry pairs the operation id with the number of samples in the block.
  std::vector<std::pair<util::Uuid, size_t>> mic, system;
  std::vector<std::string> calls;
  // When set, ensure_can_resume fails with this text, which set_paused is expected to pass on
  // unchanged.
  std::optional<std::string> refuse_resume;
  bool cloud_active = false;
  // The value cloud_feed_audio returns: true means the cloud road took the frame, so it should not
  // reach the microphone slot as well.
  bool cloud_takes = false;
  size_t cloud_frames = 0;

  void note(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  size_t count(const std::vector<std::pair<util::Uuid, size_t>>& v) {
    std::lock_guard l(mu);
    return v.size();
  }
  // Polls for up to about 2.5 seconds (500 times 5 ms). The lock is taken inside count() and
  // released before each sleep, so the capture side can append in between. Callers must not hold
  // mu, since count() would lock it a second time.
  bool wait(std::vector<std::pair<util::Uuid, size_t>>& v, size_t n) {
    for (int i = 0; i < 500 && count(v) < n; ++i) std::this_thread::sleep_for(5ms);
    return count(v) >= n;
  }

  // Builds slots that record what the manager calls. They capture this object by pointer, so it
  // has to outlive the manager that holds them.
  AudioRouting routing() {
    AudioRouting r;
    r.cloud_is_active = [this] { return cloud_active; };
    r.cloud_feed_audio = [this](std::span<const float>) {
      std::lock_guard l(mu);
      if (cloud_takes) ++cloud_frames;
      return cloud_takes;
    };
    r.add_mixed_microphone_audio = [this](std::vector<float> f, const util::Uuid& id) -> Result<> {
      std::lock_guard l(mu);
      mic.emplace_back(id, f.size());
      return {};
    };
    r.add_mixed_audio = [this](std::vector<float> f, AudioSource src, const util::Uuid& id) -> Result<> {
      EXPECT_EQ(src, AudioSource::System);
      std::lock_guard l(mu);
      system.emplace_back(id, f.size());
      return {};
    };
    r.align_mixed_boundary = [this](const util::Uuid&) { note("align"); };
    // The call is noted before the refusal is decided, so a refused resume shows up in calls too.
    r.ensure_can_resume = [this](const util::Uuid&) -> Result<> {
      note("ensure");
      if (refuse_resume) return fail(*refuse_resume);
      return {};
    };
    r.resume_capture = [this](const util::Uuid&) { note("resume"); };
    return r;
  }
};

// An app with a recording manager on the simulated host, a manual clock and the recording slots
// above. Time moves only when a test advances the clock, which makes elapsed seconds exact however
// long the test itself takes.
struct Fixture {
  std::shared_ptr<SimAudioHost> host = [] {
    auto h = SimAudioHost::standard();
    device::set_default_host(h);
    return h;
  }();
  // The manager's capture threads use the clock and the routing until the app that holds the
  // manager is gone, so both outlive it.
  util::ManualClock clock;
  Routed routed;
  testing::TestApp t;
  std::shared_ptr<AudioRecordingManager> m;

  Fixture() {
    // The system audio simulation is one shared instance, so failures and formats set by an
    // earlier test would otherwise carry over into this one.
    sc::SimSystemAudio::instance().reset();
    m = testing::recording_manager(t.app(), &clock);
    t.app().manage(m);
    m->set_routing(routed.routing());
  }
  // Gives up the fixture's share and leaves the app's. Members are then destroyed in reverse
  // order, so the app goes before the routing and the clock.
  ~Fixture() { m.reset(); }

  // Changes the stored settings through the app's own store, so a test can switch them between two
  // starts on the same manager.
  void set(const std::function<void(settings::AppSettings&)>& change) {
    auto store = settings::app_store(t.app());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(settings::update_settings(**store, [&](settings::AppSettings& s) -> Result<> {
      change(s);
      return {};
    }));
  }
};

TEST(AudioRecordingManager, BindsOneRecordingByBindingAndOperationId) {
  Fixture f;
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  EXPECT_TRUE(f.m->is_recording());
  EXPECT_TRUE(f.m->is_stream_open());
  EXPECT_EQ(f.m->active_binding_id(), "transcribe");
  EXPECT_EQ(f.m->active_microphone(), "Simulated Microphone");
  // A second start, even for the same ids, changes nothing.
  EXPECT_FALSE(f.m->try_start_recording("transcribe", false, kOp));
  EXPECT_FALSE(f.m->try_start_recording("workspace", false, kOther));

  // Three blocks show that capture goes on, rather than delivering a single one at the start.
  ASSERT_TRUE(f.routed.wait(f.routed.mic, 3));
  {
    std::lock_guard l(f.routed.mu);
    for (auto& [id, n] : f.routed.mic) {
      EXPECT_EQ(id, kOp);
      EXPECT_EQ(n, 480u);
    }
  }

  // Binding and operation id must both match. Each of these two calls has one of them wrong, and
  // neither may disturb the recording.
  EXPECT_EQ(f.m->stop_recording("transcribe", kOther), RecordingStopOutcome::not_active());
  EXPECT_EQ(f.m->stop_recording("workspace", kOp), RecordingStopOutcome::not_active());
  EXPECT_TRUE(f.m->is_recording());
  EXPECT_EQ(f.m->stop_recording("transcribe", kOp), RecordingStopOutcome::stopped());
  EXPECT_FALSE(f.m->is_recording());
  EXPECT_FALSE(f.m->is_stream_open());
  EXPECT_EQ(f.m->active_binding_id(), std::nullopt);
  EXPECT_EQ(f.m->active_microphone(), "Simulated Microphone");  // kept after the stream closes
  // A repeated stop finds nothing bound and reports NotActive instead of failing.
  EXPECT_EQ(f.m->stop_recording("transcribe", kOp).kind, Kind::NotActive);

  // Nothing is routed once the recording has stopped.
  const size_t after_stop = f.routed.count(f.routed.mic);
  // Leaves time for a late block to arrive, which would raise the count.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.routed.count(f.routed.mic), after_stop);
}

TEST(AudioRecordingManager, PauseAndResumeMoveTheCaptureClockAndCallTheSession) {
  Fixture f;
  // With no recording there is no id to compare, so this error differs from the one for a wrong id
  // below.
  EXPECT_EQ(f.m->set_paused(true, kOp).error().message, "No visit is recording.");
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  EXPECT_EQ(f.m->set_paused(true, kOther).error().message, "The active visit has changed.");

  f.clock.advance(3s);
  ASSERT_TRUE(f.m->set_paused(true, kOp));
  EXPECT_TRUE(f.m->is_paused());
  EXPECT_TRUE(f.m->set_paused(true, kOp));  // already paused: nothing happens
  // Ten seconds pass on the clock while paused, and the capture time stays at the 3 seconds
  // reached before the pause.
  f.clock.advance(10s);
  EXPECT_EQ(f.m->elapsed_seconds(), 3u);

  f.routed.refuse_resume = "Transcription is still catching up.";
  // A refused resume must leave the recording paused with its capture time frozen; otherwise audio
  // would flow into a session that cannot take it yet.
  EXPECT_EQ(f.m->set_paused(false, kOp).error().message, "Transcription is still catching up.");
  EXPECT_TRUE(f.m->is_paused());
  f.clock.advance(5s);
  EXPECT_EQ(f.m->elapsed_seconds(), 3u);

  f.routed.refuse_resume.reset();
  ASSERT_TRUE(f.m->set_paused(false, kOp));
  EXPECT_FALSE(f.m->is_paused());
  f.clock.advance(2s);
  // 3 seconds before the pause plus 2 after the resume; the 15 seconds in between are not counted.
  EXPECT_EQ(f.m->elapsed_seconds(), 5u);
  // One "align" shows that the second pause did nothing. "ensure" appears for the refused and the
  // accepted resume, and "resume" just after the accepted one.
  EXPECT_EQ(f.routed.calls, (std::vector<std::string>{"align", "ensure", "ensure", "resume"}));

  EXPECT_EQ(f.m->stop_recording("transcribe", kOp).kind, Kind::Stopped);
  f.clock.advance(7s);
  EXPECT_EQ(f.m->elapsed_seconds(), 5u);  // the final time stays until the next start
  EXPECT_EQ(f.m->set_paused(true, kOp).error().message, "No visit is recording.");
  // The clock is not reset between recordings, so the zero below comes from the manager taking a
  // new starting point.
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOther));
  EXPECT_EQ(f.m->elapsed_seconds(), 0u);
  f.m->cancel_recording();
  EXPECT_FALSE(f.m->is_recording());
  EXPECT_FALSE(f.m->is_stream_open());
}

TEST(AudioRecordingManager, TheCloudRoadTakesFramesAndKeepsTheChunkedSessionOutOfPauses) {
  Fixture f;
  // Both flags are set before the recording starts, because the cloud_is_active slot reads its
  // flag without the lock.
  f.routed.cloud_active = true;
  f.routed.cloud_takes = true;
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  // Waits up to about a second for three frames. The inner scope releases the lock before the
  // sleep; holding it would block the slot that does the counting.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard l(f.routed.mu);
      if (f.routed.cloud_frames >= 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(f.m->set_paused(true, kOp));
  ASSERT_TRUE(f.m->set_paused(false, kOp));
  // Declared after the fixture, so it is released before the fixture is torn down and cannot hold
  // up a slot still waiting for the lock.
  std::lock_guard l(f.routed.mu);
  EXPECT_GE(f.routed.cloud_frames, 3u);
  // The cloud road took each frame, so none fell through to the chunked session. The empty call
  // list shows that pause and resume skipped align, ensure and resume as well.
  EXPECT_TRUE(f.routed.mic.empty());
  EXPECT_TRUE(f.routed.calls.empty());
}

TEST(AudioRecordingManager, AnUnpluggedMicrophoneIsTheStopWarning) {
  Fixture f;
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  // A first block proves the stream is running, so the disconnect hits live capture and not the
  // opening.
  ASSERT_TRUE(f.routed.wait(f.routed.mic, 1));
  f.host->disconnect("Simulated Microphone");
  // The loss is reported from the capture side some time after the disconnect, hence the polling
  // for up to about a second.
  for (int i = 0; i < 200 && !f.m->capture_error(); ++i) std::this_thread::sleep_for(5ms);
  // Copied before the stop, so that the warning can be compared with the error as it stood during
  // the recording.
  const auto lost = f.m->capture_error();
  ASSERT_TRUE(lost.has_value());
  auto outcome = f.m->stop_recording("transcribe", kOp);
  EXPECT_EQ(outcome.kind, Kind::StoppedWithWarning);
  EXPECT_EQ(outcome.warning, *lost);
}

// No selection and "default" in any mix of cases both open the host's default. Device names must
// match exactly, so "usb headset" is refused although "USB Headset" exists, rather than falling
// back to the default.
TEST(AudioRecordingManager, TheStreamOpensTheSelectedOrDefaultMicrophone) {
  Fixture f;
  f.host->add_device(SimDeviceSpec::microphone("USB Headset", {{1, 16000, 48000, device::SampleFormat::F32}}));
  struct Case {
    std::optional<std::string> selected;
    std::optional<std::string> opened;  // none: refused
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "Simulated Microphone"},
                                         {"DEFAULT", "Simulated Microphone"},
                                         {"dEfAuLt", "Simulated Microphone"},
                                         {"USB Headset", "USB Headset"},
                                         {"usb headset", std::nullopt}}) {
    SCOPED_TRACE(c.selected.value_or("(none)"));
    f.set([&](settings::AppSettings& s) { s.selected_microphone = c.selected; });
    auto r = f.m->start_microphone_stream();
    if (c.opened) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(f.m->active_microphone(), c.opened);
      EXPECT_TRUE(f.m->start_microphone_stream());  // already open: touches nothing
    } else {
      EXPECT_EQ(r.error().message, "Selected microphone is unavailable. Choose another input.");
      EXPECT_FALSE(f.m->is_stream_open());
      // The refusal has to undo the whole start: a binding left behind would make later starts
      // look like a second recording.
      EXPECT_FALSE(f.m->try_start_recording("transcribe", false, kOp));
      EXPECT_EQ(f.m->active_binding_id(), std::nullopt);
    }
    // An open stream makes the next start a no-op, which would keep this case's device instead of
    // trying the next one.
    f.m->stop_microphone_stream();
  }
}

// Built without an app: the default settings and the fixtures' speech detector.
TEST(AudioRecordingManager, NoDefaultMicrophoneRefusesTheStream) {
  // A host with no devices at all, unlike the standard one, which comes with a microphone.
  device::set_default_host(std::make_shared<SimAudioHost>());
  auto m = AudioRecordingManager::create({.resource_dir = CORVALE_FIXTURES_DIR, .simulated_system_audio = true});
  EXPECT_EQ(m->start_microphone_stream().error().message, "No microphone is available.");
  EXPECT_FALSE(m->try_start_recording("transcribe", false, kOp));
}

// The detector is built at the first opening, beside the device's: its failure still comes first,
// before any failure of the device's, leaves the stream closed and no device open, and the next
// opening builds it again.
TEST(AudioRecordingManager, ASpeechDetectorThatCannotBeBuiltRefusesTheStreamUntilItCan) {
  // The random name keeps runs apart. The models directory exists but is empty, so building the
  // detector fails for want of its file.
  const auto resources = std::filesystem::path(::testing::TempDir()) / ("vad_resources_" + util::Uuid::new_v4().to_string());
  std::filesystem::create_directories(resources / "models");
  struct Case {
    const char* name;
    bool microphone;
    std::optional<std::string> selected;
    // Tells the two failures apart: the detector's error must hide this one until the model is in
    // place, and then this one must appear.
    std::optional<std::string> then;  // the error once the model is there; none: the stream opens
  };
  for (const auto& c : std::vector<Case>{
           {"a microphone", true, std::nullopt, std::nullopt},
           {"no microphone", false, std::nullopt, "No microphone is available."},
           {"a selected microphone that is gone", true, "USB Headset",
            "Selected microphone is unavailable. Choose another input."},
       }) {
    SCOPED_TRACE(c.name);
    auto host = c.microphone ? SimAudioHost::standard() : std::make_shared<SimAudioHost>();
    device::set_default_host(host);
    testing::MemorySettingsStore store;
    auto record = settings::get_default_settings();
    record.selected_microphone = c.selected;
    settings::write_settings(store, record);
    auto m = AudioRecordingManager::create({.settings = &store, .resource_dir = resources, .simulated_system_audio = true});
    // The second attempt shows that the first failure left nothing half built that would pass for
    // a detector.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = m->start_microphone_stream();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with("Failed to create SileroVad: ")) << r.error().message;
      EXPECT_FALSE(m->is_stream_open());
      // Checked on the host and not just the manager, since the device is opened beside the
      // detector and could have been left running.
      EXPECT_EQ(host->open_input_streams("Simulated Microphone"), 0u);
    }
    EXPECT_FALSE(m->try_start_recording("transcribe", false, kOp));
    // The same manager is kept, so success from here on means that it builds the detector again.
    std::filesystem::copy_file(std::filesystem::path(CORVALE_FIXTURES_DIR) / "models" / "silero_vad_v4.onnx",
                               resources / "models" / "silero_vad_v4.onnx");
    if (!c.then) {
      ASSERT_TRUE(m->try_start_recording("transcribe", false, kOp));
      EXPECT_EQ(m->stop_recording("transcribe", kOp), RecordingStopOutcome::stopped());
    } else {
      EXPECT_EQ(m->start_microphone_stream().error().message, *c.then);
    }
    // The manager goes first, then its model file, so that the next case starts without a model
    // again.
    m.reset();
    std::filesystem::remove(resources / "models" / "silero_vad_v4.onnx");
  }
  std::filesystem::remove_all(resources);
}

TEST(AudioRecordingManager, ModeAndDeviceChangesCloseOrReopenTheStream) {
  Fixture f;
  EXPECT_TRUE(f.m->update_selected_device());  // closed: nothing happens
  EXPECT_FALSE(f.m->is_stream_open());
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  // OnDemand closes a stream that nobody needs. Here a recording is bound, so the stream has to
  // stay; the end of the test makes the same call with none bound.
  ASSERT_TRUE(f.m->update_mode(MicrophoneMode::OnDemand));
  EXPECT_TRUE(f.m->is_stream_open());  // a bound recording keeps it open

  // Reopening during a recording keeps the binding but ends capture.
  ASSERT_TRUE(f.m->update_selected_device());
  EXPECT_TRUE(f.m->is_stream_open());
  EXPECT_EQ(f.m->active_binding_id(), "transcribe");
  EXPECT_FALSE(f.m->is_recording());
  // The binding is still there but capture has ended, so the count must not rise although the
  // stream is open.
  const size_t before = f.routed.count(f.routed.mic);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(f.routed.count(f.routed.mic), before);

  // Releases the binding that survived the reopening. Without this the stream would count as in
  // use and the mode change below would not close it.
  f.m->cancel_recording();
  ASSERT_TRUE(f.m->start_microphone_stream());
  ASSERT_TRUE(f.m->update_mode(MicrophoneMode::OnDemand));
  EXPECT_FALSE(f.m->is_stream_open());
}

TEST(AudioRecordingManager, SystemAudioIsBuiltOnlyWhenWantedAndPossible) {
  Fixture f;
  auto& sim = sc::SimSystemAudio::instance();
  sim.set_format(48000, 2);
  sim.set_signal({{}, 440.f, 0.5f});

  // Not wanted: the setting is off (and with AI Scribe off even when it is on).
  EXPECT_FALSE(f.m->try_start_recording("transcribe", true, kOp));
  EXPECT_FALSE(f.m->is_stream_open());
  // System audio needs both settings. With just one of them on, the start is refused instead of
  // going ahead with the microphone alone.
  f.set([](settings::AppSettings& s) {
    s.system_audio_enabled = true;
    s.ai_scribe_enabled = false;
  });
  EXPECT_FALSE(f.m->try_start_recording("transcribe", true, kOp));
  EXPECT_FALSE(f.m->has_system_recorder());

  // Not possible: no taps on this system, or the tap cannot be initialised.
  f.set([](settings::AppSettings& s) { s.ai_scribe_enabled = true; });
  // Each obstacle is removed before the next is set, so each refusal has a single cause.
  sim.set_taps_supported(false);
  EXPECT_FALSE(f.m->try_start_recording("transcribe", true, kOp));
  sim.set_taps_supported(true);
  sim.fail_initialize(true);
  EXPECT_FALSE(f.m->try_start_recording("transcribe", true, kOp));
  EXPECT_FALSE(f.m->has_system_recorder());
  sim.fail_initialize(false);

  ASSERT_TRUE(f.m->try_start_recording("transcribe", true, kOp));
  EXPECT_TRUE(f.m->has_system_recorder());
  EXPECT_TRUE(f.m->is_capturing_system_audio());
  ASSERT_TRUE(f.routed.wait(f.routed.system, 3));
  {
    std::lock_guard l(f.routed.mu);
    for (auto& [id, n] : f.routed.system) {
      EXPECT_EQ(id, kOp);
      EXPECT_EQ(n, 160u);  // 10 ms of 48 kHz stereo, mixed down and converted to 16 kHz
    }
  }
  // Pausing ends the tap instead of muting it, so no system audio is captured during a pause.
  ASSERT_TRUE(f.m->set_paused(true, kOp));
  EXPECT_FALSE(f.m->is_capturing_system_audio());
  EXPECT_EQ(sim.running_taps(), 0);
  ASSERT_TRUE(f.m->set_paused(false, kOp));
  // One tap running although two were built: the first was not left behind by the pause.
  EXPECT_EQ(sim.running_taps(), 1);
  EXPECT_EQ(sim.taps_built(), 2);  // every resume builds a new tap
  EXPECT_EQ(f.m->stop_recording("transcribe", kOp).kind, Kind::Stopped);
  EXPECT_EQ(sim.running_taps(), 0);

  // A tap that does not start refuses the whole start and closes the stream.
  sim.fail_start(true);
  EXPECT_FALSE(f.m->try_start_recording("transcribe", true, kOther));
  EXPECT_FALSE(f.m->is_stream_open());
}

// A preview belongs to the id it was started with. That id decides whether a start is a repeat and
// whether a stop still applies, so a late request from an earlier preview cannot end a newer one.
TEST(AudioRecordingManager, LevelPreviewRunsUnderOneIdAndStepsAsideForNothing) {
  Fixture f;
  ASSERT_TRUE(f.m->start_level_preview("p1", std::nullopt));
  EXPECT_EQ(f.m->preview_id(), "p1");
  // Levels come as events from running capture, so the test waits up to 3 seconds for the first.
  ASSERT_TRUE(f.t.events().wait_for("mic-preview-level", 1, 3s));
  auto ev = f.t.events().named("mic-preview-level").front();
  EXPECT_EQ(ev.payload["previewId"], "p1");
  EXPECT_EQ(ev.payload["levels"].size(), 16u);

  // The device name is not even looked up when the id matches; otherwise this start would fail.
  EXPECT_TRUE(f.m->start_level_preview("p1", "no such device"));  // same id: nothing changes
  f.m->stop_level_preview_request("old");
  EXPECT_EQ(f.m->preview_id(), "p1");

  EXPECT_EQ(f.m->start_level_preview("p2", "USB Headset").error().message, "Selected microphone is unavailable.");
  EXPECT_EQ(f.m->preview_id(), std::nullopt);  // the old preview was closed before the device choice

  ASSERT_TRUE(f.m->start_level_preview("p3", "default"));
  // Recording and preview may run side by side when the preview came first. The other order is
  // refused, as the next call shows.
  ASSERT_TRUE(f.m->try_start_recording("transcribe", false, kOp));
  EXPECT_EQ(f.m->start_level_preview("p4", std::nullopt).error().message,
            "Finish recording before trying the microphone preview.");
  EXPECT_EQ(f.m->preview_id(), "p3");  // a recording does not stop a running preview
  // Stopping by the matching id works during a recording too.
  f.m->stop_level_preview_request("p3");
  EXPECT_EQ(f.m->preview_id(), std::nullopt);
}

}  // namespace
}  // namespace corvale::audio
