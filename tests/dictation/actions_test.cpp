// The dictation action on the whole application of the simulated platform: the set-up's managers,
// the Parakeet fixture model, the simulated microphone playing a short espeak-ng recording (with
// marker samples when a test wants words), and the real voice-activity model.
#include "dictation/actions.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/paste_target.h"
#include "host/global_shortcut.h"
#include "audio/audio.h"
#include "dictation/chunked_transcription.h"
#include "identity/local_scribes.h"
#include "dictation/streaming.h"
#include "native/audio_host.h"
#include "native/audio_host_sim.h"
#include "native/desktop.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "setup.h"
#include "dictation/current_operation.h"
#include "support/dictation_speech.h"
#include "support/log_capture.h"
#include "support/null_companion.h"
#include "support/settings_file.h"
#include "support/shell_app.h"
#include "util/fs.h"

namespace corvale::actions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(Road, FollowsTheTable) {
  // Fields left out of a row keep the defaults of RoadInputs, so neighbouring rows show what one
  // input changes. With a token and streaming mode the road is CloudLive; adding workspace turns
  // it into CloudPaste, and adding ai_scribe instead moves it to the local road. Mixed wins over
  // workspace: AI Scribe with both set still gives LocalMixed.
  struct Case {
    RoadInputs in;
    Road road;
  };
  const Case cases[] = {
      {{.has_token = true, .streaming_mode = true}, Road::CloudLive},
      {{.has_token = true}, Road::CloudPaste},
      {{.has_token = true, .streaming_mode = true, .workspace = true}, Road::CloudPaste},
      {{.ai_scribe = true, .has_token = true, .streaming_mode = true}, Road::LocalChunkedWithStreaming},
      {{.privacy_mode = true, .has_token = true}, Road::LocalChunkedWithStreaming},
      {{}, Road::LocalChunkedWithStreaming},
      {{.workspace = true}, Road::LocalChunkedAlone},
      {{.ai_scribe = true, .mixed = true}, Road::LocalMixed},
      {{.ai_scribe = true, .workspace = true, .mixed = true}, Road::LocalMixed},
      {{.ai_scribe = true, .has_token = false, .workspace = true}, Road::LocalChunkedAlone},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure is identified by its six flags, run together without
    // separators in this order: AI Scribe, privacy, token, streaming, workspace, mixed.
    SCOPED_TRACE(::testing::Message() << c.in.ai_scribe << c.in.privacy_mode << c.in.has_token << c.in.streaming_mode
                                      << c.in.workspace << c.in.mixed);
    // Compared as text so that a failure prints the names of the two roads instead of raw enum
    // values.
    EXPECT_EQ(to_string(choose_road(c.in)), to_string(c.road));
  }
}

TEST(ActionMap, HoldsExactlyTranscribeAndTest) {
  std::vector<std::string> keys;
  for (const auto& [key, action] : action_map()) keys.push_back(key);
  // The comparison includes the order in which the map iterates, here alphabetical. A new action
  // has to be added to this list at its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"test", "transcribe"}));
  // A non-null entry would not be enough: the cast yields null if the key leads to an action of
  // another class.
  EXPECT_TRUE(dynamic_cast<TranscribeAction*>(action_map().at("transcribe").get()));
}

TEST(RecoveryNote, TitleIsInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied into a string before setenv runs, because the pointer from getenv may no longer be
  // valid once the environment changes.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // 14:03 on 5 January 2026 at UTC-5 is 19:03 UTC.
  std::tm utc{};
  utc.tm_min = 3;
  utc.tm_hour = 19;
  utc.tm_mday = 5;
  // tm_year counts from 1900, so 126 is 2026, and tm_mon stays 0, which is January. timegm reads
  // the fields as UTC whatever TZ says, so only the title's formatting depends on the zone set
  // above.
  utc.tm_year = 126;
  const auto when = std::chrono::system_clock::from_time_t(::timegm(&utc));
  EXPECT_EQ(recovery_note_title(when), "Incomplete transcript \u2014 2026-01-05 14:03");
  // TZ belongs to the whole process, and later tests would format times at UTC-5 if it stayed. The
  // check above is an EXPECT, which does not leave the test on failure, so this restoration still
  // runs. A variable that did not exist before is removed again.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// With this companion in place a start is turned into the walkthrough-shortcut event and no
// recording begins.
struct Rehearsing : testing::NullCompanion {
  bool rehearsing() const override { return true; }
};

// Keeps the messages reported for a recording, as the companion would show them: only while the
// recording is current.
struct ReportedErrors : testing::NullCompanion {
  std::vector<std::string> messages;
  Result<> report_recording_error(host::App& app, const companion::OperationContext& context,
                                  std::string_view message) override {
    // A report for a stale context fails and is not kept. A message found in the list therefore
    // also proves that it was reported before the recording ended.
    auto session = app.try_state<user_session::UserSession>();
    if (!session || !session->is_current(context)) return fail("Recording is no longer current");
    std::lock_guard lock(mu);
    messages.emplace_back(message);
    return {};
  }
  // Returns a copy made under the lock, so the test can compare it while the application may still
  // be reporting.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return messages;
  }
};

// How long a wait may take beside other busy programs (a browser, a video call); an idle machine
// answers in a second or two.
constexpr auto kLoaded = 60s;

// An engine whose every window runs until its job is cancelled, as a long window does on a slow
// machine.
struct Endless final : transcription::SpeechEngine {
  // Shared because the engine itself is moved into the application: a test keeps its own pointer
  // to the counter and can read it whatever becomes of the engine.
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);
  transcription::EngineKind kind() const override { return transcription::EngineKind::Parakeet; }
  Result<std::string> transcribe(const transcription::EngineRequest& request) override {
    // Counted before the wait, so a value above zero means that a window has been entered. A
    // request without a cancel token counts as not cancelled and would keep the loop running for
    // good.
    ++*entered;
    while (!(request.cancel && request.cancel->is_cancelled())) std::this_thread::sleep_for(5ms);
    return fail("interrupted");
  }
};

// The application with a signed-in user (no token: the local road), AI Scribe off, privacy mode
// on, the Parakeet fixture selected and another application's text field focused.
class Dictation : public ::testing::Test {
 protected:
  void start_app(const std::function<void(settings::AppSettings&)>& change = {},
                 std::shared_ptr<setup::EngineLoaderOverrides> engines = nullptr) {
    // A new number for each start, so the first application uses "1/com.corvale.app" and the next
    // "2/com.corvale.app". Tests that start several applications rely on this: a note saved in one
    // case must not be counted in the next.
    const fs::path data = dir_.path() / std::to_string(++apps_) / "com.corvale.app";
    // The old application has to go before the new one is built. Assigning to shell_ alone would
    // do it the other way round, since make_unique finishes before the old value is destroyed.
    close_app();
    fs::create_directories(data);
    auto model = testing::install_parakeet_fixture(data / "models");
    ASSERT_TRUE(model) << model.error().message;
    auto record = settings::get_default_settings();
    record.selected_model = *model;
    record.ai_scribe_enabled = false;
    record.privacy_mode_enabled = true;
    record.start_hidden = true;  // no window of ours has the focus
    // Runs after the fixture's own choices and before the file is written, so a test can override
    // those choices, as the AI Scribe tests do with ai_scribe_enabled.
    if (change) change(record);
    ASSERT_TRUE(corvale::testing::write_settings_file(data, record));
    testing::TestAppOptions o;
    o.data_dir = data;
    o.configure = [engines](host::Builder& b) {
      // Without overrides nothing is managed here and the fixture model is loaded in the ordinary
      // way. The lambda holds its own shared pointer, so the overrides outlive the call to
      // start_app.
      if (engines) b.manage(engines);
      b.plugin(native::audio_host::make_audio_plugin());
      b.plugin(native::make_desktop_plugin());
      b.plugin(std::make_unique<host::GlobalShortcutPlugin>());
      b.manage(std::make_shared<shortcut::ShortcutToggleStates>());
    };
    shell_ = std::make_unique<testing::ShellApp>(std::move(o));
    session_ = app().try_state<user_session::UserSession>();
    auto ticket = session_->begin_auth_transition();
    // The recovery notes are later looked up under this same user id.
    ASSERT_TRUE(ticket && session_->commit_login(*ticket, "user-1"));
    // "Plan: " is six characters long, so a selection at position 6 with length 0 is a caret at
    // its end. Inserted text is appended: "the patient has" makes the field "Plan: the patient
    // has", and an unchanged "Plan: " shows that nothing was inserted.
    ASSERT_TRUE(app().sim("focus", {{"app", "Chart"},
                                    {"bundle_id", "com.example.chart"},
                                    {"pid", 4242},
                                    {"role", "AXTextArea"},
                                    {"value", "Plan: "},
                                    {"selection", {6u, 0u}}}));
  }

  void TearDown() override { close_app(); }
  // A quit is refused while a recording is current.
  void close_app() {
    // Makes a second call harmless: some tests end the application themselves and reset shell_,
    // and TearDown still comes through here.
    if (!shell_) return;
    current_operation::cancel_current_operation(app());
    shell_.reset();
  }

  host::App& app() { return shell_->app(); }
  host::EventRecorder& events() { return shell_->t().events(); }
  ShortcutAction& transcribe() { return *action_map().at("transcribe"); }

  // The microphone plays the short speech (spelling `words`) from the next start.
  void speak(const std::vector<int>& words) {
    // An empty word list still produces a recording with speech in it, but one that transcribes to
    // nothing. That is how the tests obtain a gap and, with it, a recovery note.
    auto wav = testing::write_dictation_speech(dir_.path() / "speech.wav", words);
    ASSERT_TRUE(wav) << wav.error().message;
    ASSERT_TRUE(app().sim("mic", {{"wav", wav->string()}}));
  }
  // Records the speech to its end and a little silence.
  void record(std::string_view binding = "transcribe") {
    // The recording is still running when this helper returns; the caller decides whether a stop
    // or an exit ends it.
    ASSERT_TRUE(transcribe().start(app(), binding, "Ctrl+Space"));
    auto sim = app().try_state<native::SimAudioHost>();
    ASSERT_TRUE(sim->wait_until_signal_done("Simulated Microphone", kLoaded));
    std::this_thread::sleep_for(300ms);  // the closing silence reaches the speech detector
  }

  // A query that fails reads as an empty icon name, which matches no expected state, so the
  // polling helpers just try again.
  std::string tray_icon() { return app().sim("tray", json::object()).value_or(json::object()).value("icon", ""); }
  bool wait_tray(std::string_view icon) {
    for (const auto end = std::chrono::steady_clock::now() + kLoaded; std::chrono::steady_clock::now() < end;) {
      if (tray_icon() == icon) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string field() { return app().sim("field", json::object()).value_or(json::object()).value("value", ""); }
  // Waits for both signs because they can change apart. After a bare finish_recording, for
  // instance, the context is gone while the tray still shows "Recording". Returns false when the
  // time runs out, so callers have to check the result.
  bool idle() {
    for (const auto end = std::chrono::steady_clock::now() + kLoaded; std::chrono::steady_clock::now() < end;) {
      if (!session_->recording_context() && tray_icon() == "Idle") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before shell_ and therefore destroyed after it, so the data directory is still there
  // while the application shuts down.
  testing::TempDir dir_;
  int apps_ = 0;
  std::unique_ptr<testing::ShellApp> shell_;
  std::shared_ptr<user_session::UserSession> session_;
};

TEST_F(Dictation, StartRefusals) {
  start_app();
  // Open for the whole test: the final check expects exactly one error line, so the refusals for
  // the microphone and for the rehearsal must not log one.
  testing::LogCapture log("corvale::dictation::actions", spdlog::level::err);

  auto logout = session_->begin_logout();
  ASSERT_TRUE(logout && session_->commit_logout(logout->ticket));
  EXPECT_FALSE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  EXPECT_TRUE(app().window("main")->is_visible());
  // Hidden again so that the later visibility check proves that the microphone refusal brought the
  // window up by itself, and not the signed-out one before it.
  ASSERT_TRUE(app().window("main")->hide());
  // Signed in again, so that the next refusal can only come from the denied microphone.
  auto ticket = session_->begin_auth_transition();
  ASSERT_TRUE(ticket && session_->commit_login(*ticket, "user-1"));

  ASSERT_TRUE(app().sim("permissions", {{"microphone", "denied"}}));
  EXPECT_FALSE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  ASSERT_TRUE(events().wait_for("recording-setup-needed"));
  EXPECT_EQ(
      events().named("recording-setup-needed").back().payload,
      json::parse(R"({"message":"Microphone access is needed. Open Corvale to finish setup.","permissions":true})"));
  EXPECT_TRUE(app().window("main")->is_visible());
  // Granted again before the rehearsal, which would otherwise be hidden behind the permission
  // refusal.
  ASSERT_TRUE(app().sim("permissions", {{"microphone", "granted"}}));

  app().manage<companion::CompanionAccess>(std::make_shared<Rehearsing>());
  EXPECT_FALSE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  EXPECT_TRUE(events().wait_for("walkthrough-shortcut"));
  EXPECT_FALSE(session_->recording_context());
  EXPECT_FALSE(app().try_state<audio::AudioRecordingManager>()->is_recording());
  EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{"Shortcut blocked: User is not authenticated"});
}

TEST_F(Dictation, SecondStartLeavesTheRunningRecording) {
  start_app();
  ASSERT_TRUE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  const auto context = session_->recording_context();
  testing::LogCapture log("corvale::dictation::actions", spdlog::level::err);
  EXPECT_FALSE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  // A start during a running recording is refused with the same message as a start without a user,
  // so this log line alone does not tell the two apart.
  EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{"Shortcut blocked: User is not authenticated"});
  EXPECT_EQ(session_->recording_context(), context);
  EXPECT_TRUE(app().try_state<audio::AudioRecordingManager>()->is_recording());
  EXPECT_EQ(tray_icon(), "Recording");
}

TEST_F(Dictation, AMicrophoneThatDoesNotOpenLeavesNothingBehind) {
  start_app();
  // Only the next attempt to open this device fails. The checks below then go through what a start
  // touches: the recording context, the chunk session, the streaming mode, the paste target, the
  // tray and the overlay.
  app().try_state<native::SimAudioHost>()->fail_next_build("Simulated Microphone", "device busy");
  EXPECT_FALSE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  EXPECT_FALSE(session_->recording_context());
  EXPECT_FALSE(app().try_state<chunked_transcription::ChunkedTranscriptionManager>()->session_id());
  // The signed-in user still has an operation context here although the recording context is gone,
  // and the streaming mode is asked for under it.
  EXPECT_EQ(app().try_state<streaming::StreamingTranscriptionManager>()->get_current_mode(
                *session_->operation_context()),
            streaming::StreamingMode::Disabled);
  EXPECT_FALSE(app().try_state<paste_target::PasteTargetSession>()->state().operation_active);
  EXPECT_EQ(tray_icon(), "Idle");
  EXPECT_TRUE(events().wait_for("hide-overlay"));
}

TEST_F(Dictation, StopsOnlyItsOwnOperationAndOnce) {
  start_app();
  ASSERT_TRUE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  const auto context = *session_->recording_context();
  // A shortcut text of the form "operation:" plus an id addresses one particular operation. This
  // id is well formed but belongs to no recording of the test, so the stop must change nothing.
  transcribe().stop(app(), "transcribe", "operation:00000000-0000-4000-8000-000000000000");
  EXPECT_FALSE(session_->is_finishing());
  EXPECT_EQ(tray_icon(), "Recording");
  transcribe().stop(app(), "transcribe", "operation:" + context.operation_id.to_string());
  // The stop task runs on its own and may already be done by now, so both a finishing recording
  // and an ended one are right.
  EXPECT_TRUE(session_->is_finishing() || !session_->recording_context());
  transcribe().stop(app(), "transcribe", "Ctrl+Space");  // the claim is taken: nothing more
  EXPECT_TRUE(idle());
  int transcribing = 0;
  // Adds one for each overlay event whose state is "transcribing". A second stop that got through
  // would make the sum 2.
  for (const auto& e : events().named("overlay-state-changed")) transcribing += e.payload["state"] == "transcribing";
  EXPECT_EQ(transcribing, 1);
}

TEST_F(Dictation, InsertsTheFormattedTranscriptIntoTheField) {
  start_app();
  speak(testing::kThePatientHas);
  record();
  transcribe().stop(app(), "transcribe", "Ctrl+Space");
  EXPECT_TRUE(idle());
  EXPECT_EQ(field(), "Plan: the patient has");
}

TEST_F(Dictation, PushesTheTranscriptInAIScribeMode) {
  start_app([](settings::AppSettings& s) { s.ai_scribe_enabled = true; });
  speak(testing::kThePatientHas);
  record();
  // Taken before the stop, because the context in the event has to be that of the recording which
  // was made.
  const auto context = *session_->recording_context();
  transcribe().stop(app(), "transcribe", "Ctrl+Space");
  ASSERT_TRUE(events().wait_for("corvale-push-transcript", 1, kLoaded));
  const auto pushed = events().named("corvale-push-transcript").back().payload;
  EXPECT_EQ(pushed["transcript"], "the patient has");
  EXPECT_EQ(pushed["context"], json(context.to_json()));
  EXPECT_EQ(app().sim("pasteboard", json::object())->value("plain", ""), "the patient has");
  EXPECT_EQ(field(), "Plan: ");
  // Pushing does not end the recording, unlike the insertion into a field, after which the
  // application returns to idle.
  EXPECT_TRUE(session_->is_current(context));
}

TEST_F(Dictation, SavesARecoveryNoteWhenAWindowTranscribesToNothing) {
  start_app();
  speak({});
  record();
  const auto context = *session_->recording_context();
  transcribe().stop(app(), "transcribe", "Ctrl+Space");
  ASSERT_TRUE(events().wait_for("recording-recovery-saved", 1, kLoaded));
  const auto saved = events().named("recording-recovery-saved").back().payload;
  EXPECT_EQ(saved["context"], json(context.to_json()));
  auto notes = app().try_state<local_scribes::LocalScribesManager>()->get_entries("user-1");
  ASSERT_TRUE(notes && notes->size() == 1) << (notes ? "" : notes.error().message);
  // The event carries the id as a string while the note holds a number: note 1 is announced as
  // "1".
  EXPECT_EQ(saved["data"], json({{"id", std::to_string(notes->front().id)}}));
  // Only the beginning is compared, since the rest of the title is the time of the test run.
  EXPECT_TRUE(notes->front().title.starts_with("Incomplete transcript \u2014 "));
  EXPECT_TRUE(notes->front().content.starts_with(
      "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this "
      "text.\n\n[Untranscribed audio: segment 1]"));
  EXPECT_TRUE(idle());
  EXPECT_EQ(field(), "Plan: ");
}

// The program exits (a SIGTERM does this) while the stop task waits for a window: the inference
// is stopped, the exit does not wait for it, and the recording is kept as a recovery note.
TEST_F(Dictation, AnExitWhileTheLastWindowTranscribesKeepsARecoveryNote) {
  auto engines = std::make_shared<setup::EngineLoaderOverrides>();
  // The loader is kept as a std::function, which must be copyable, and a lambda owning a
  // unique_ptr is not. The shared cell solves this: copies of the lambda refer to the same engine,
  // the first load moves it out, and a later load finds the cell empty and fails.
  auto engine = std::make_shared<std::unique_ptr<Endless>>(std::make_unique<Endless>());
  const auto entered = (*engine)->entered;
  engines->parakeet = [engine](const fs::path&) -> Result<std::unique_ptr<transcription::SpeechEngine>> {
    if (!*engine) return fail("loaded once only");
    return std::unique_ptr<transcription::SpeechEngine>(std::move(*engine));
  };
  start_app({}, engines);
  speak(testing::kThePatientHas);
  record();
  transcribe().stop(app(), "transcribe", "Ctrl+Space");
  auto chunked = app().try_state<chunked_transcription::ChunkedTranscriptionManager>();
  for (const auto end = std::chrono::steady_clock::now() + kLoaded;
       std::chrono::steady_clock::now() < end && !(chunked->is_finalizing() && *entered > 0);)
    std::this_thread::sleep_for(10ms);
  // Both conditions matter. Finalizing means the stop task has reached its wait, and a counter
  // above zero means the engine is inside a window; an exit before that would test a different
  // path.
  ASSERT_TRUE(chunked->is_finalizing() && *entered > 0);

  app().exit_now(0);
  EXPECT_EQ(shell_->t().stop(), 0);  // returns once the exit has run: it waited for no window
  // Read without waiting: the exit has already run to its end, so the event must be there by now,
  // and exactly once.
  ASSERT_EQ(events().named("recording-recovery-saved").size(), 1u);
  auto notes = app().try_state<local_scribes::LocalScribesManager>()->get_entries("user-1");
  ASSERT_TRUE(notes && notes->size() == 1) << (notes ? "" : notes.error().message);
  EXPECT_EQ(notes->front().content,
            "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this "
            "text.\n\n[Untranscribed audio: segment 1]");
  shell_.reset();  // nothing of the operation is left to cancel
}

// An exit in the middle of a recording (a log-out's SIGTERM) keeps what was said so far.
TEST_F(Dictation, AnExitDuringARecordingKeepsItsTranscriptAsARecoveryNote) {
  start_app();
  speak(testing::kThePatientHas);
  record();
  // Makes sure that the words have been transcribed before the exit. No stop is called in this
  // test, so the note has to come from the exit itself.
  ASSERT_TRUE(events().wait_for("chunk-transcribed", 1, kLoaded));
  ASSERT_TRUE(session_->recording_context());

  app().exit_now(0);
  EXPECT_EQ(shell_->t().stop(), 0);
  EXPECT_EQ(events().named("recording-recovery-saved").size(), 1u);
  auto notes = app().try_state<local_scribes::LocalScribesManager>()->get_entries("user-1");
  ASSERT_TRUE(notes && notes->size() == 1) << (notes ? "" : notes.error().message);
  // The text has no gap marker, as the one window was transcribed, yet it keeps the heading of an
  // incomplete transcript because the recording was cut off by the exit.
  EXPECT_EQ(notes->front().content,
            "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this "
            "text.\n\nthe patient has");
  EXPECT_FALSE(session_->recording_context());
  shell_.reset();
}

// A session whose recording is no longer current at the exit (ended elsewhere) is not the user's
// to keep: no note, no event, and no error, as a stop task would do.
TEST_F(Dictation, AnExitKeepsNothingOfARecordingThatIsNoLongerCurrent) {
  start_app();
  speak(testing::kThePatientHas);
  record();
  ASSERT_TRUE(events().wait_for("chunk-transcribed", 1, kLoaded));
  // Ends the recording in the session alone, after its words were transcribed. The exit therefore
  // has to ask the session whether the recording is current, not whether there is text to save.
  session_->finish_recording(*session_->recording_context());

  testing::LogCapture log("corvale::dictation::actions", spdlog::level::debug);
  app().exit_now(0);
  EXPECT_EQ(shell_->t().stop(), 0);
  EXPECT_EQ(events().named("recording-recovery-saved").size(), 0u);
  auto notes = app().try_state<local_scribes::LocalScribesManager>()->get_entries("user-1");
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{});
  shell_.reset();
}

// The exits that run to their end report their message for the recording and return to idle.
TEST_F(Dictation, EachExitReportsItsMessageAndReturnsToIdle) {
  struct Case {
    const char* name;
    std::vector<int> words;
    const char* before;  // at the task's start: "drop-audio", "drop-session", or nothing
    std::string message;
  };
  const std::vector<Case> cases{
      {"no audio", testing::kThePatientHas, "drop-audio",
       "No audio was captured. Check microphone access and your selected microphone."},
      {"no session", testing::kThePatientHas, "drop-session",
       "Couldn\u2019t transcribe this recording. Check your recording model and microphone in Settings."},
      {"recovery",
       {},
       nullptr,
       "Some audio could not be transcribed. An incomplete transcript is saved in My notes on this device. Review "
       "its marked gaps before using it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_app();
    auto companion = std::make_shared<ReportedErrors>();
    // Managed anew for every case, since each start_app builds another application.
    ASSERT_TRUE(app().manage<companion::CompanionAccess>(companion));
    speak(c.words);
    record();
    // The stop task calls the observer with the name of the step it has reached. Dropping the
    // audio or the chunk session at "task" takes it away before the stop task uses it, which leads
    // to the two failure messages.
    set_stop_checkpoint_observer([&](std::string_view step) {
      if (!c.before || step != "task") return;
      if (std::string_view(c.before) == "drop-audio")
        app().try_state<audio::AudioRecordingManager>()->cancel_recording();
      else
        app().try_state<chunked_transcription::ChunkedTranscriptionManager>()->cancel_matching_session(
            std::nullopt);
    });
    transcribe().stop(app(), "transcribe", "Ctrl+Space");
    EXPECT_TRUE(idle());
    // The observer outlives the loop body unless it is cleared, and it refers to this case by
    // reference.
    set_stop_checkpoint_observer({});
    // One message and no more: a case that reported twice, or also reported a general failure,
    // would not match.
    EXPECT_EQ(companion->taken(), std::vector<std::string>{c.message});
    EXPECT_FALSE(app().try_state<paste_target::PasteTargetSession>()->state().operation_active);
    EXPECT_EQ(field(), "Plan: ");
    close_app();
  }
}

// Every exit of the stop task, with the recording made stale just before it: nothing is
// delivered, saved or reset by the task.
TEST_F(Dictation, AStaleRecordingDeliversNothingAtAnyExit) {
  struct Case {
    // The checkpoint at which the recording is made stale.
    const char* step;
    std::vector<int> words;  // empty: speech without words (a gap)
    std::string binding = "transcribe";
    bool ai_scribe = false;
    const char* before = nullptr;  // what happens at the task's start: "drop-audio", "drop-session"
    // At "recovery-saved" the note is already stored when the context goes stale, so one note
    // remains, but the event announcing it must still not be sent.
    size_t notes = 0;              // the recovery note saved before the context went stale stays
  };
  const std::vector<Case> cases{
      {.step = "task", .words = testing::kThePatientHas},
      {.step = "stopped", .words = testing::kThePatientHas},
      {.step = "recovery", .words = {}},
      {.step = "recovery-saved", .words = {}, .notes = 1},
      {.step = "workspace", .words = testing::kThePatientHas, .binding = "workspace"},
      {.step = "no-audio", .words = testing::kThePatientHas, .before = "drop-audio"},
      {.step = "result", .words = testing::kThePatientHas, .before = "drop-session"},
      {.step = "push", .words = testing::kThePatientHas, .ai_scribe = true},
      {.step = "insert", .words = testing::kThePatientHas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    start_app([&](settings::AppSettings& s) { s.ai_scribe_enabled = c.ai_scribe; });
    speak(c.words);
    record(c.binding);
    // Atomic because the observer may run on the stop task's thread while the test thread polls
    // the flag.
    std::atomic<bool> reached = false;
    set_stop_checkpoint_observer([&](std::string_view step) {
      if (c.before && step == "task") {
        if (std::string_view(c.before) == "drop-audio")
          app().try_state<audio::AudioRecordingManager>()->cancel_recording();
        else
          app().try_state<chunked_transcription::ChunkedTranscriptionManager>()->cancel_matching_session(
              std::nullopt);
      }
      // Comes after the drop above, so a row with a before value first loses its audio or session
      // at "task" and goes stale later, at its own step. The flag is set after the cancellation,
      // so the test goes on only once the context is stale.
      if (step == c.step) {
        session_->cancel_recording();
        reached = true;
      }
    });
    transcribe().stop(app(), c.binding, "Ctrl+Space");
    for (int i = 0; i < 2000 && !reached; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reached);
    std::this_thread::sleep_for(300ms);  // a posted job would have run by now
    set_stop_checkpoint_observer({});
    // A task whose recording is stale must not reset the tray either: by then the icon may belong
    // to a newer recording.
    EXPECT_EQ(tray_icon(), "Transcribing");
    for (const char* event : {"corvale-push-transcript", "workspace-transcript", "workspace-recording-error",
                              "recording-recovery-saved", "hide-overlay"})
      EXPECT_TRUE(events().named(event).empty()) << event;
    EXPECT_EQ(field(), "Plan: ");
    auto notes = app().try_state<local_scribes::LocalScribesManager>()->get_entries("user-1");
    EXPECT_TRUE(notes && notes->size() == c.notes);
    close_app();
  }
}

// Real-time streaming typed the phrases while recording: the stop only completes the stream and
// leaves the return to idle to the main window or the fallback.
TEST_F(Dictation, RealTimeStreamingLeavesTheRecordingToTheMainWindow) {
  start_app([](settings::AppSettings& s) { s.streaming_mode_enabled = true; });
  speak(testing::kThePatientHas);
  record();
  const auto context = *session_->recording_context();
  testing::LogCapture log("corvale::dictation::actions", spdlog::level::debug);
  transcribe().stop(app(), "transcribe", "Ctrl+Space");
  ASSERT_TRUE(events().wait_for("streaming-session-complete", 1, kLoaded));
  // The completion event comes before the task's last step, so the test also looks for the line
  // logged at the end of this road. It is a debug line, hence the level of the capture.
  auto ended = [&] {
    for (const auto& line : log.at(spdlog::level::debug))
      if (line == "Real-time streaming complete, chunks already pasted") return true;
    return false;
  };
  for (int i = 0; i < 2000 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended());
  std::this_thread::sleep_for(500ms);  // an insertion posted after it would have ended the recording
  EXPECT_TRUE(session_->is_current(context));
  EXPECT_EQ(tray_icon(), "Transcribing");
  EXPECT_TRUE(events().named("corvale-push-transcript").empty());
}

TEST_F(Dictation, StreamingFallbackReturnsOnlyACurrentRecordingToIdle) {
  start_app();
  ASSERT_TRUE(transcribe().start(app(), "transcribe", "Ctrl+Space"));
  const auto first = *session_->recording_context();
  session_->finish_recording(first);  // the main window completed it
  schedule_streaming_cleanup_fallback(app(), session_, first, 10ms);
  std::this_thread::sleep_for(200ms);
  // The 200 ms are well past the 10 ms delay, so the fallback has had its turn. Had it acted on
  // the finished recording, the icon would be "Idle".
  EXPECT_EQ(tray_icon(), "Recording");

  // Opens a second recording in the session without going through the action. The icon is still
  // "Recording" from the first, so idle() succeeds only if the fallback both ends this context and
  // resets the tray.
  const auto second = *session_->begin_recording_internal(true);
  schedule_streaming_cleanup_fallback(app(), session_, second, 10ms);
  EXPECT_TRUE(idle());
}

}  // namespace
}  // namespace corvale::actions
