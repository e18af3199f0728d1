// A long Home visit in the program itself on a busy computer: build/corvale --headless --platform
// sim with the Parakeet fixture model, a signed-in user, five minutes of marked speech on the
// simulated microphone and four busy loops per core beside it; watched through the companion's
// snapshot, as the Home view and the overlay watch it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "settings/settings.h"
#include "support/dictation_speech.h"
#include "support/headless_program.h"
#include "util/process.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Threads that spin on every core the test may use, as a browser and a video call would; they end
// by themselves at `until` should the test not get to stop them.
class BusyLoops {
 public:
  BusyLoops(int per_core, Clock::time_point until) {
    for (int i = 0; i < per_core * process::usable_cores(); ++i)
      threads_.emplace_back([this, until] {
        while (!stop_.load(std::memory_order_relaxed) && Clock::now() < until) {
        }
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class Program : public testing::HeadlessProgram {
 public:
  explicit Program(fakes::FakeIdentityProvider& idp) {
    auto model = testing::install_parakeet_fixture(app_data() / "models");
    EXPECT_TRUE(model);
    auto record = settings::get_default_settings();
    record.selected_model = model.value_or("");
    record.privacy_mode_enabled = true;
    record.ai_scribe_enabled = true;
    start(record, idp.config_overlay());
    if (ready()) sign_in(idp);
  }
  // The speech windows' sample and timing files anywhere in the program's temporary folder (they
  // live in its private run folder there).
  std::vector<std::string> window_files() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tmp()))
      if (entry.path().filename().string().starts_with("corvale_transcription_"))
        found.push_back(entry.path().filename().string());
    return found;
  }
};

size_t finalized_segments(const json& snapshot) {
  size_t n = 0;
  for (const auto& s : snapshot["transcriptView"]["segments"]) n += s.value("finalized", false);
  return n;
}

TEST(LongVisitProgram, FiveBusyMinutesShowSegmentsAsTheyGoNeverPauseAndEndInTheTranscript) {
  // A window of speech every 10 s. The fixture's encoder makes a decoder step of every sample, so
  // a window costs it far more than it costs the real model; the pauses between them leave the
  // worker room on a slower machine.
  constexpr size_t kWindows = 30;
  fakes::FakeIdentityProvider idp;
  Program p(idp);
  ASSERT_TRUE(p.ready());
  auto wav = testing::write_visit_speech(p.tmp() / "visit.wav", testing::kThePatientHas, kWindows, 10s);
  ASSERT_TRUE(wav) << wav.error().message;
  ASSERT_EQ(p.sim("mic", {{"wav", wav->string()}}), json(nullptr));
  fs::remove(*wav);  // the microphone holds it now

  BusyLoops loops(4, Clock::now() + 420s);
  ASSERT_EQ(p.invoke("start_workspace_recording"), json(nullptr));
  // Every two seconds of the speech, what the companion shows; a visit that paused itself would
  // hold the rest of the speech back.
  std::string phase = "recording";
  std::vector<size_t> segments;
  for (bool spoken = false; !spoken && phase == "recording";) {
    spoken = p.sim("mic_done", {{"timeout_ms", 2000}}).value("done", false);
    const json snapshot = p.invoke("get_companion_snapshot");
    phase = snapshot.value("phase", "");
    segments.push_back(finalized_segments(snapshot));
    ASSERT_LT(segments.size(), 240u) << "the speech never ended";
  }
  ASSERT_EQ(phase, "recording") << "after " << segments.size() << " looks, with " << segments.back() << " segments";
  // The segments came as the speech went: in each fifth of the visit some were added.
  ASSERT_GE(segments.size(), 50u);
  for (size_t fifth = 1; fifth <= 5; ++fifth)
    EXPECT_GT(segments[fifth * segments.size() / 5 - 1], segments[(fifth - 1) * segments.size() / 5])
        << "fifth " << fifth;

  ASSERT_EQ(p.invoke("finish_recording"), json(nullptr));
  auto transcript = p.next("workspace-transcript", 240s);
  ASSERT_TRUE(transcript);
  std::string expected = "the patient has";
  for (size_t i = 1; i < kWindows; ++i) expected += " the patient has";
  EXPECT_EQ((*transcript)["data"]["transcript"], expected);
  EXPECT_EQ(p.window_files(), std::vector<std::string>{});
  EXPECT_EQ(p.invoke("complete_recording_operation", {{"context", (*transcript)["context"]}}), json(nullptr));
}

}  // namespace
}  // namespace corvale
