// Press to dictate in the program itself: build/corvale --headless --platform sim with a fresh data
// folder, a user signed in through the fake identity provider, the Parakeet fixture model selected,
// another application's text field focused and espeak-ng speech on the simulated microphone; driven
// through the bridge's commands and sim verbs only.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "settings/settings.h"
#include "support/dictation_speech.h"
#include "support/headless_program.h"
#include "support/whisper_test_model.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kShortcut = "option+space";
constexpr auto kLoaded = testing::HeadlessProgram::kLoaded;

class Program : public testing::HeadlessProgram {
 public:
  // With `whisper` the selected model is a small Whisper model of random weights, else the Parakeet
  // fixture.
  Program(fakes::FakeIdentityProvider& idp, bool ai_scribe, bool whisper = false) {
    Result<std::string> model = testing::install_parakeet_fixture(app_data() / "models");
    if (whisper) {
      EXPECT_TRUE(testing::write_whisper_test_model(app_data() / "models" / "ggml-small.bin",
                                                    testing::WhisperTestModelShape::mini()));
      model = std::string("small");
    }
    EXPECT_TRUE(model);
    auto record = settings::get_default_settings();
    record.selected_model = model.value_or("");
    record.privacy_mode_enabled = true;
    record.ai_scribe_enabled = ai_scribe;
    record.start_hidden = false;  // as a clinician starts it: the main window shows, with the focus
    // Its maps are read (maps()), which a program that forbids core dumps keeps from other users.
    start(record, idp.config_overlay(),
          whisper ? std::vector<std::string>{"CORVALE_DEBUG_CORE_DUMPS=1"} : std::vector<std::string>{});
    if (!ready()) return;
    sign_in(idp);
    EXPECT_TRUE(main_window_focused());
    // The clinician clicks into the chart: our window loses the focus to it.
    EXPECT_EQ(sim("focus", {{"app", "Chart"},
                            {"bundle_id", "com.example.chart"},
                            {"pid", 4242},
                            {"role", "AXTextArea"},
                            {"value", "Plan: "},
                            {"selection", {6u, 0u}}}),
              json(nullptr));
    EXPECT_FALSE(main_window_focused());
  }
  // The speech windows and recorder chunks anywhere under the temporary folder.
  std::vector<fs::path> audio_files() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("corvale_transcription_") || name.starts_with("chunk_")) found.push_back(it->path());
    }
    return found;
  }

  void speak(const std::vector<int>& words) {
    auto wav = testing::write_dictation_speech(root() / "speech.wav", words);
    ASSERT_TRUE(wav) << wav.error().message;
    ASSERT_EQ(sim("mic", {{"wav", wav->string()}}), json(nullptr));
  }
  void press_and_release() {
    ASSERT_EQ(sim("shortcut", {{"shortcut", kShortcut}, {"state", "Pressed"}}), json(nullptr));
    ASSERT_EQ(sim("shortcut", {{"shortcut", kShortcut}, {"state", "Released"}}), json(nullptr));
  }
  // The speech has played to its end, and a second of silence after it reached the speech detector.
  void wait_for_speech() {
    ASSERT_TRUE(wait_mic_done()) << "the simulated microphone never finished the speech";
    std::this_thread::sleep_for(1000ms);
  }
  // Speech on the microphone and the press that starts a press-to-dictate recording.
  void begin(const std::vector<int>& words) {
    speak(words);
    press_and_release();
    ASSERT_TRUE(wait_tray("Recording"));
  }
  // ... then the speech played to its end and the press that ends it.
  void dictate(const std::vector<int>& words) {
    ASSERT_NO_FATAL_FAILURE(begin(words));
    wait_for_speech();
    press_and_release();
  }
  std::string field() { return sim("field").value("value", ""); }
  // Whether a shared library whose file name holds `name` is mapped into the program.
  bool maps(std::string_view name) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/maps");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("libstdc++"), std::string::npos);  // the file was read
    return all.find(name) != std::string::npos;
  }
};

TEST(DictationProgram, PressAgainInsertsTheFormattedTranscriptByVerifiedPaste) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, false);
  ASSERT_TRUE(p.ready());
  ASSERT_NO_FATAL_FAILURE(p.dictate(testing::kThePatientHas));
  // "inserted" is the overlay's outcome of a verified paste ("sent" unverified, "copied" left on the
  // clipboard).
  std::optional<json> outcome;
  while ((outcome = p.next("overlay-state-changed")) &&
         ((*outcome)["state"] == "recording" || (*outcome)["state"] == "transcribing")) {
  }
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["state"], "inserted");
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_EQ(p.field(), "Plan: the patient has");
  EXPECT_EQ(p.invoke("get_recording_status")["recording"], false);
  EXPECT_EQ(p.invoke("get_recording_status")["context"], nullptr);
}

// The system's SIGTERM is no quit request that a recording can refuse: the program ends.
TEST(DictationProgram, SigtermDuringARecordingEndsTheProgram) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, true);
  ASSERT_TRUE(p.ready());
  ASSERT_NO_FATAL_FAILURE(p.begin(testing::kThePatientHas));
  EXPECT_EQ(p.terminate(), 0);
}

// A program killed while a Home visit records leaves the speech window it was transcribing on
// disk; the next start sweeps it with the killed program's run folder, before anyone signs in.
TEST(DictationProgram, AKilledRecordingLeavesNoAudioAfterTheNextStart) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, true);
  ASSERT_TRUE(p.ready());
  ASSERT_NO_FATAL_FAILURE(p.begin(testing::kThePatientHas));
  std::vector<fs::path> left;
  for (const auto end = std::chrono::steady_clock::now() + kLoaded;
       std::chrono::steady_clock::now() < end && left.empty();) {
    for (const auto& f : p.audio_files())
      if (f.extension() == ".raw" && f.filename().string().starts_with("corvale_transcription_")) left.push_back(f);
    if (left.empty()) std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(left.empty()) << "no speech window was written";
  const fs::path run_folder = left.front().parent_path();
  EXPECT_TRUE(run_folder.filename().string().starts_with(fmt::format("corvale_run_{}_", p.pid())))
      << run_folder;
  EXPECT_EQ(run_folder.parent_path(), p.tmp() / fmt::format("corvale-{}", ::getuid()));
  EXPECT_EQ(fs::status(left.front()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  p.kill_hard();
  ASSERT_TRUE(fs::exists(left.front()));  // what the kill left

  ASSERT_TRUE(p.launch());
  ASSERT_TRUE(p.invoke("get_settings").is_object());  // a main-thread command: the set-up step has run
  EXPECT_EQ(p.audio_files(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(run_folder));
}

// whisper.cpp's OpenMP runtime is opened at the first transcription, not with the program: the
// road through it works as the Parakeet one does (the random weights say nothing useful).
TEST(DictationProgram, AWhisperModelTranscribesAndTheProgramGoesOn) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, false, true);
  ASSERT_TRUE(p.ready());
  // Loaded with the program, libgomp would have read its wait policy before main set it.
  EXPECT_FALSE(p.maps("libgomp"));
  ASSERT_NO_FATAL_FAILURE(p.dictate(testing::kThePatientHas));
  ASSERT_TRUE(p.wait_tray("Idle"));
  EXPECT_TRUE(p.maps("libgomp"));
  EXPECT_EQ(p.invoke("get_model_load_status")["current_model"], "small");
  EXPECT_EQ(p.invoke("get_recording_status")["recording"], false);
}

TEST(DictationProgram, AIScribePushesTheTranscriptAndKeepsTheContextUntilCompleted) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, true);
  ASSERT_TRUE(p.ready());
  ASSERT_NO_FATAL_FAILURE(p.dictate(testing::kThePatientHas));
  auto pushed = p.next("corvale-push-transcript");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["transcript"], "the patient has");
  EXPECT_EQ(p.sim("pasteboard")["plain"], "the patient has");
  EXPECT_EQ(p.field(), "Plan: ");
  const json context = (*pushed)["context"];
  EXPECT_EQ(p.invoke("validate_operation_context", {{"context", context}}), json(true));
  EXPECT_EQ(p.invoke("complete_recording_operation", {{"context", context}}), json(nullptr));
  EXPECT_EQ(p.invoke("validate_operation_context", {{"context", context}}), json(false));
}

TEST(DictationProgram, RecoveryNoteWorkspaceTranscriptAndDeniedMicrophone) {
  fakes::FakeIdentityProvider idp;
  Program p(idp, false);
  ASSERT_TRUE(p.ready());

  // Speech whose only window transcribes to nothing.
  ASSERT_NO_FATAL_FAILURE(p.dictate({}));
  auto saved = p.next("recording-recovery-saved");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(p.wait_tray("Idle"));
  const std::string id = (*saved)["data"]["id"];
  EXPECT_EQ((*saved)["data"], json({{"id", id}}));
  EXPECT_TRUE((*saved)["context"].contains("operationId"));
  auto notes = p.invoke("get_local_scribes");
  ASSERT_TRUE(notes.is_array()) << notes.dump();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(std::to_string(notes[0]["id"].get<int64_t>()), id);
  const std::string title = notes[0]["title"];
  EXPECT_TRUE(title.starts_with("Incomplete transcript \u2014 ")) << title;
  EXPECT_EQ(title.size(), std::string("Incomplete transcript \u2014 2026-01-05 14:03").size()) << title;
  EXPECT_TRUE(notes[0]["content"].get<std::string>().starts_with(
      "Incomplete transcript \u2014 some audio could not be transcribed. Review the gaps below before using this "
      "text.\n\n[Untranscribed audio: segment 1]"));

  // The workspace view records and gets the transcript back.
  p.speak(testing::kThePatientHas);
  EXPECT_EQ(p.invoke("start_workspace_recording"), json(nullptr));
  ASSERT_TRUE(p.wait_tray("Recording"));
  p.wait_for_speech();
  EXPECT_EQ(p.invoke("finish_recording"), json(nullptr));
  auto transcript = p.next("workspace-transcript");
  ASSERT_TRUE(transcript);
  EXPECT_EQ((*transcript)["data"]["transcript"], "the patient has");
  EXPECT_EQ((*transcript)["data"]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(p.field(), "Plan: ");
  EXPECT_EQ(p.invoke("complete_recording_operation", {{"context", (*transcript)["context"]}}), json(nullptr));

  // Without microphone access a press records nothing.
  ASSERT_EQ(p.sim("permissions", {{"microphone", "denied"}}), json(nullptr));
  ASSERT_EQ(p.sim("shortcut", {{"shortcut", kShortcut}, {"state", "Pressed"}}), json(nullptr));
  auto setup = p.next("recording-setup-needed");
  ASSERT_TRUE(setup);
  EXPECT_EQ(
      *setup,
      json::parse(R"({"message":"Microphone access is needed. Open Corvale to finish setup.","permissions":true})"));
  EXPECT_EQ(p.invoke("get_recording_status")["recording"], false);
  EXPECT_EQ(p.invoke("get_recording_status")["context"], nullptr);
}

}  // namespace
}  // namespace corvale
