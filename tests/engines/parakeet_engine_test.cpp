// The Parakeet engine end to end on the fixture networks: loading a model folder, transcribing a
// window whose samples choose what each encoder frame says, and the app's model commands through
// the bridge with a Parakeet folder in the models folder.
#include "engines/parakeet_engine.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/bridge_client.h"
#include "engines/medical_parakeet.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "support/log_capture.h"
#include "support/shell_app.h"
#include "support/temp_dir.h"
#include "util/process.h"

namespace corvale::medical_parakeet {
namespace {

namespace fs = std::filesystem;
using audio_toolkit::medical_vocabulary::MedicalVocabulary;
using nlohmann::json;

const fs::path kFixture = fs::path(CORVALE_FIXTURES_DIR) / "parakeet";

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void lay_out(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& f : {"nemo128.onnx", "encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"})
    fs::copy_file(kFixture / f, dir / f, fs::copy_options::overwrite_existing);
}

// Frame codes of the fixture's table: the, patient, has, hi|hy, po, tension, blank, and|fever
// (a tie, two frames), and (skipped), blank.
const std::vector<float> kWindow{1, 2, 3, 4, 5, 6, 0, 7, 8, 0};
const std::string kSpelled = "the patient has hipotension fever";

MedicalVocabulary terms(std::vector<std::string> t) {
  MedicalVocabulary v;
  v.selected_terms = std::move(t);
  return v;
}

std::string vocab_without_blank() {
  std::string v = read(kFixture / "vocab.txt");
  v.erase(v.find("<blk>"));
  return v;
}

TEST(ParakeetEngine, TranscribesTheWindowItsTableSpells) {
  testing::TempDir tmp;
  lay_out(tmp.path());
  auto engine = MedicalParakeet::load(tmp.path());
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->transcribe(kWindow, {}, true).value(), kSpelled);
  // The guided pass finds "hypotension" behind the near miss, for final windows only.
  const std::vector<float> no_tie(kWindow.begin(), kWindow.begin() + 7);
  EXPECT_EQ((*engine)->transcribe(no_tie, terms({"hypotension"}), true).value(), "the patient has hypotension");
  EXPECT_EQ((*engine)->transcribe(no_tie, terms({"hypotension"}), false).value(), "the patient has hipotension");
  // Among equal candidates the pass keeps the lower id ("and"), the greedy decode the higher
  // ("fever"): the merge keeps the baseline where the guided text changes more than the term.
  EXPECT_EQ((*engine)->transcribe(kWindow, terms({"hypotension"}), true).value(), kSpelled);
  EXPECT_EQ((*engine)->transcribe({0, 0, 0}, terms({"hypotension"}), true).value(), "");
}

// Cancelling the job's token ends a long window's inference early, and the next window runs.
TEST(ParakeetEngine, ACancelledTokenStopsTheRunningWindow) {
  testing::TempDir tmp;
  lay_out(tmp.path());
  auto engine = transcription::load_parakeet_engine(tmp.path());
  ASSERT_TRUE(engine) << engine.error().message;
  // Every sample is a frame of the fixture's encoder: millions of decoder steps, seconds of work.
  const std::vector<float> endless(3'000'000, 0.0f);
  const transcription::TranscriptionOptions options{"parakeet-tdt-0.6b-v3", "auto", {}, false};
  inference_queue::CancellationToken token;
  auto running = std::async(std::launch::async, [&] {
    return (*engine)->transcribe({endless, options, true, std::nullopt, &token});
  });
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  token.cancel();
  auto stopped = running.get();
  ASSERT_FALSE(stopped);

  inference_queue::CancellationToken fresh;
  auto text = (*engine)->transcribe({kWindow, options, true, std::nullopt, &fresh});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, kSpelled);
}

// Beside four busy loops per core, as on a computer that also runs a browser and a video call, a
// long window still transcribes, whole.
TEST(ParakeetEngine, ALongWindowTranscribesBesideBusyLoops) {
  testing::TempDir tmp;
  lay_out(tmp.path());
  auto engine = transcription::load_parakeet_engine(tmp.path());
  ASSERT_TRUE(engine) << engine.error().message;
  constexpr int kRepeats = 3000;
  std::vector<float> window;
  for (int i = 0; i < kRepeats; ++i) window.insert(window.end(), kWindow.begin(), kWindow.end());
  std::atomic<bool> stop{false};
  std::vector<std::thread> loops;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);  // bounded, whatever happens
  for (int i = 0; i < 4 * process::usable_cores(); ++i)
    loops.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      }
    });
  const transcription::TranscriptionOptions options{"parakeet-tdt-0.6b-v3", "auto", {}, false};
  inference_queue::CancellationToken token;
  auto text = (*engine)->transcribe({window, options, false, std::nullopt, &token});
  stop = true;
  for (auto& t : loops) t.join();
  ASSERT_TRUE(text) << text.error().message;
  size_t spelled = 0;
  for (size_t at = 0; (at = text->find("the patient has hipotension fever", at)) != std::string::npos; ++at) ++spelled;
  EXPECT_EQ(spelled, static_cast<size_t>(kRepeats));
}

TEST(ParakeetEngine, LoadAndEncoderFailures) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string error;   // the whole message; when empty, the read error naming vocab.txt
    std::string logged;  // in the warning, when not empty
    std::string read_error = "";
  };
  const std::vector<Case> cases{
      {"no <blk>", [](const fs::path& d) { write(d / "vocab.txt", vocab_without_blank()); }, "I/O error",
       "Io(Missing <blk> token in vocabulary)"},
      {"no parsable line", [](const fs::path& d) { write(d / "vocab.txt", "nospace\n\n"); },
       "Empty Parakeet vocabulary", ""},
      {"abc x", [](const fs::path& d) { write(d / "vocab.txt", read(kFixture / "vocab.txt") + "abc x\n"); },
       "invalid digit found in string", ""},
      {"an id past the cap", [](const fs::path& d) { write(d / "vocab.txt", "<blk> 99999999999\n"); },
       "number too large to fit in target type", ""},
      {"a blank only the model layer reads",
       [](const fs::path& d) { write(d / "vocab.txt", vocab_without_blank() + "<blk> 10 10\n"); },
       "Missing blank token", ""},
      {"vocab.txt not UTF-8",
       [](const fs::path& d) { write(d / "vocab.txt", read(kFixture / "vocab.txt") + "\xc3( 11\n"); }, "", "",
       "is not valid UTF-8 text"},
      {"no encoder", [](const fs::path& d) { fs::remove(d / "encoder-model.onnx"); }, "ORT error", "Ort("},
      {"no vocab.txt", [](const fs::path& d) { fs::remove(d / "vocab.txt"); }, "", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    lay_out(tmp.path());
    c.change(tmp.path());
    testing::LogCapture log("corvale::engines::medical_parakeet", spdlog::level::warn);
    auto engine = MedicalParakeet::load(tmp.path());
    ASSERT_FALSE(engine) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(engine.error().message.find("vocab.txt"), std::string::npos) << engine.error().message;
      EXPECT_NE(engine.error().message.find(c.read_error), std::string::npos) << engine.error().message;
    } else {
      EXPECT_EQ(engine.error().message, c.error) << c.name;
    }
    const auto warnings = log.at(spdlog::level::warn);
    if (!c.logged.empty()) {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_NE(warnings[0].find(c.logged), std::string::npos) << warnings[0];
    }
  }

  for (auto [variant, error] : {std::pair{"encoder-long.onnx", "Invalid encoder length"},
                                std::pair{"encoder-no-length.onnx", "Missing encoded length"}}) {
    testing::TempDir tmp;
    lay_out(tmp.path());
    fs::copy_file(kFixture / "variants" / variant, tmp.path() / "encoder-model.onnx",
                  fs::copy_options::overwrite_existing);
    auto engine = MedicalParakeet::load(tmp.path());
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ((*engine)->transcribe(kWindow, {}, true).error().message, error);
  }
}

// The program as the front end reaches it: the setup's managers, a signed-in user, a Parakeet
// folder of fixture files where the catalogue expects it.
class ParakeetThroughTheBridge : public ::testing::Test {
 protected:
  static constexpr const char* kId = "parakeet-tdt-0.6b-v3";
  fs::path folder() const { return data_dir_ / "models" / "parakeet-tdt-0.6b-v3-int8"; }

  void start() {
    testing::TestAppOptions o;
    o.bridge = true;
    o.data_dir = data_dir_;
    shell_ = std::make_unique<testing::ShellApp>(std::move(o));
    auto& session = *shell_->app().try_state<user_session::UserSession>();
    auto ticket = session.begin_auth_transition();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(session.commit_login(*ticket, "alice"));
  }
  Result<json> invoke(std::string_view cmd, json args = nullptr) { return shell_->t().client().invoke(cmd, args); }
  // The event types of "model-state-changed" that reach a page, until `count` have come.
  std::vector<std::string> state_events(host::EventStream& stream, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto message = stream.next(std::chrono::seconds(5));
      if (!message) break;
      if ((*message)["event"] == "model-state-changed") out.push_back((*message)["payload"]["event_type"]);
    }
    return out;
  }

  testing::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "com.corvale.app";
  std::unique_ptr<testing::ShellApp> shell_;
};

TEST_F(ParakeetThroughTheBridge, SelectsLoadsTranscribesAndKeepsTheEngineOnFailures) {
  lay_out(folder());
  start();
  auto stream = host::EventStream::open(shell_->t().ipc_info(), "main");
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(invoke("set_active_model", {{"modelId", kId}}).value(), nullptr);
  EXPECT_EQ(state_events(**stream, 2), (std::vector<std::string>{"loading_started", "loading_completed"}));
  const json loaded{{"is_loaded", true}, {"current_model", kId}};
  EXPECT_EQ(invoke("get_model_load_status").value(), loaded);

  auto engine = shell_->app().try_state<transcription::TranscriptionManager>();
  ASSERT_TRUE(engine);
  transcription::TranscriptionOptions options;
  options.model = kId;
  auto text = engine->transcribe_if_current(kWindow, options, true, {});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->value_or("-"), kSpelled);

  const std::string good_vocab = read(folder() / "vocab.txt");
  for (auto [vocab, error] : {std::pair{vocab_without_blank(), "I/O error"},
                              std::pair{std::string("nospace\n"), "Empty Parakeet vocabulary"}}) {
    write(folder() / "vocab.txt", vocab);
    auto r = invoke("set_active_model", {{"modelId", kId}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("Failed to load parakeet model parakeet-tdt-0.6b-v3: ") + error);
    EXPECT_EQ(invoke("get_model_load_status").value(), loaded);
    EXPECT_EQ(state_events(**stream, 2), (std::vector<std::string>{"loading_started", "loading_failed"}));
  }

  // The selection survives a restart, and start-up loads it again.
  write(folder() / "vocab.txt", good_vocab);
  shell_.reset();
  start();
  EXPECT_EQ(invoke("get_model_load_status").value(), loaded);
}

}  // namespace
}  // namespace corvale::medical_parakeet
