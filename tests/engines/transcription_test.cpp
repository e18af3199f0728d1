// The engine slot, loads, transcriptions and unload timeouts of the transcription manager, with a
// scripted engine behind the engine interface and a manual clock.
#include "engines/transcription.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_settings_store.h"
#include "support/temp_dir.h"
#include "support/whisper_test_model.h"

namespace corvale::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Shared between a test and the engines it causes to be built, so the counters and recorded
// requests stay readable after the manager has dropped an engine.
struct Script {
  std::mutex mu;
  int loads = 0;
  int calls = 0;
  // When set, the loader returns this error, but only after counting the load and running
  // during_load, so a failed load shows up in loads too.
  std::optional<std::string> load_error;
  // Both hooks run on the thread that is loading or transcribing, in the middle of the operation;
  // the tests use them to make a job stale at a chosen point.
  std::function<void()> during_load;
  std::function<void()> during_transcribe;
  // The blanks and the newline are there to be trimmed: callers of the manager should see "the
  // patient is stable".
  std::string reply = "  the patient is stable \n";
  std::optional<std::string> engine_error;
  bool throw_in_transcribe = false;
  std::vector<std::optional<std::string>> prompts;
  std::vector<bool> finals;
};

// Stands in for a real engine. It keeps no results of its own: what it answers is read from the
// script at each call, so a test can change the behaviour of an engine that is already loaded.
class ScriptedEngine final : public SpeechEngine {
 public:
  ScriptedEngine(std::shared_ptr<Script> s, EngineKind kind) : s_(std::move(s)), kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Result<std::string> transcribe(const EngineRequest& r) override {
    // The request is recorded before anything can fail, so calls, prompts and finals also cover
    // runs that end in an error or an exception.
    ++s_->calls;
    s_->prompts.push_back(r.initial_prompt);
    s_->finals.push_back(r.final);
    // The hook comes before the three outcomes, so a job can turn stale and then still throw, fail
    // or succeed.
    if (s_->during_transcribe) s_->during_transcribe();
    if (s_->throw_in_transcribe) throw std::runtime_error("engine crashed");
    if (s_->engine_error) return fail(*s_->engine_error);
    return s_->reply;
  }

 private:
  std::shared_ptr<Script> s_;
  EngineKind kind_;
};

// Gives each test its own model directory, settings, clock and event list, with a manager built on
// demand by make(). Tests change settings or files before make() when construction itself should
// see them, because creating the manager already loads the selected model.
class TranscriptionManagerTest : public ::testing::Test {
 protected:
  // One-byte placeholder files make four models count as downloaded. They are enough because the
  // scripted loader ignores the path it is given. The medium model has no file, which the tests
  // use for the "Model not downloaded" error.
  void SetUp() override {
    touch(models_dir() / "ggml-small.bin");
    touch(models_dir() / "ggml-large-v3-q5_0.bin");
    touch(models_dir() / "parakeet-tdt-0.6b-v3-int8" / "encoder.onnx");
    touch(models_dir() / "Qwen3-0.6B" / "config.json");
    model::ModelManager::Deps config;
    config.app_data_dir = root_;
    models_ = *model::ModelManager::create(config);
    update([](settings::AppSettings& s) { s.selected_model = "small"; });
  }
  // The manager holds raw pointers to store_ and clock_, and its emit callback writes to events_,
  // so it is let go while all of these still exist.
  void TearDown() override { manager_.reset(); }

  fs::path models_dir() const { return root_ / "models"; }
  // Opening the stream truncates, so a second call on the same path replaces the contents; the
  // garbage file test relies on that to overwrite the placeholder from SetUp.
  static void touch(const fs::path& p, const std::string& contents = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

  // Each call returns a new set of dependencies around the same store, clock and script. A test
  // can therefore alter one field, or build a second manager, without losing the recorded state.
  TranscriptionManager::Deps deps() {
    TranscriptionManager::Deps d;
    d.models = models_;
    d.emit = [this](const std::string& name, const json& payload) {
      // The watcher thread can emit while the test reads the events, hence the lock here and in
      // the readers below.
      std::lock_guard lock(events_mu_);
      EXPECT_EQ(name, "model-state-changed");
      events_.push_back(payload);
    };
    d.settings = &store_;
    // The script is captured as a shared pointer by value, so the loader and its engines keep it
    // alive themselves. The order is count, hook, then error or engine.
    d.load_whisper = [s = script_](const fs::path&) -> Result<std::unique_ptr<SpeechEngine>> {
      ++s->loads;
      if (s->during_load) s->during_load();
      if (s->load_error) return fail(*s->load_error);
      return std::make_unique<ScriptedEngine>(s, EngineKind::Whisper);
    };
    d.clock = &clock_;
    return d;
  }

  // The new manager is created before the assignment releases the earlier one, so for a moment
  // both exist and both emit into events_.
  TranscriptionManager& make(TranscriptionManager::Deps d) {
    auto m = TranscriptionManager::create(std::move(d));
    EXPECT_TRUE(m);
    manager_ = *m;
    return *manager_;
  }
  TranscriptionManager& make() { return make(deps()); }

  // Works on a copy made under the lock, so the result can be compared or polled while the watcher
  // goes on emitting.
  std::vector<std::string> event_types() {
    std::lock_guard lock(events_mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["event_type"]);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }
  // Needs at least one event, since back() on an empty vector is undefined. After make() there is
  // one, because construction announces its load.
  json last_event() {
    std::lock_guard lock(events_mu_);
    return events_.back();
  }
  // The assertion sits in a helper, so a failure marks the test as failed but returns only from
  // here; the test body carries on.
  void update(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(settings::update_settings(store_, [&](settings::AppSettings& s) -> Result<> {
      change(s);
      return {};
    }));
  }
  // Goes through the settings parser, so the tests name timeouts by their stored spelling, such as
  // "min5", and a misspelt one fails here.
  void set_timeout(std::string_view value) {
    const auto parsed = settings::parse_model_unload_timeout(value);
    ASSERT_TRUE(parsed) << value;
    update([&](settings::AppSettings& s) { s.model_unload_timeout = *parsed; });
  }

  static TranscriptionOptions options(std::string model = "small") { return {std::move(model), "auto", {}, false}; }
  // What matters is that it is not empty: empty audio is answered without the engine. The scripted
  // engine does not look at the samples.
  const std::vector<float> audio_ = std::vector<float>(1600, 0.1f);

  corvale::testing::TempDir temp_;
  const fs::path root_ = temp_.path();
  std::shared_ptr<model::ModelManager> models_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Time moves only through advance(), so the idle tests can hit a limit to the millisecond
  // without sleeping.
  util::ManualClock clock_{std::chrono::system_clock::time_point(1'700'000'000s)};
  corvale::testing::MemorySettingsStore store_;
  std::mutex events_mu_;
  std::vector<json> events_;
  std::shared_ptr<TranscriptionManager> manager_;
};

// The load is finished when create() returns, so the events and the status can be checked without
// waiting.
TEST_F(TranscriptionManagerTest, ConstructionLoadsTheSelectedModel) {
  auto& m = make();
  EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  EXPECT_EQ(last_event(), json::parse(R"({"event_type":"loading_completed","model_id":"small",
                                          "model_name":"Corvale Mini","error":null})"));
  EXPECT_EQ(m.get_model_load_status(), json::parse(R"({"is_loaded":true,"current_model":"small"})"));
  EXPECT_FALSE(m.is_model_loading());
  EXPECT_EQ(m.get_transcription_model_status(), "small");

  ASSERT_TRUE(m.unload_model_manually());
  EXPECT_EQ(last_event(), json::parse(R"({"event_type":"unloaded_manually","model_id":null,
                                          "model_name":null,"error":null})"));
  EXPECT_EQ(m.get_model_load_status(), json::parse(R"({"is_loaded":false,"current_model":null})"));
  // With an empty slot this is true although no load is running, so it cannot be read as "a load
  // is in progress".
  EXPECT_TRUE(m.is_model_loading());
}

// A failed first load does not make create() fail: make() still gets a manager, and the reason
// arrives as an event.
TEST_F(TranscriptionManagerTest, NothingSelectedLeavesTheEngineEmpty) {
  update([](settings::AppSettings& s) { s.selected_model = ""; });
  auto& m = make();
  EXPECT_EQ(m.get_model_load_status(), json::parse(R"({"is_loaded":false,"current_model":null})"));
  EXPECT_TRUE(m.is_model_loading());
  EXPECT_EQ(last_event()["error"], "Model not found: ");
}

// Each case stops at a different step: the lookup of the id, the download check, the kind of
// model, the available engines, and finally the loader. The name in the event is null only for the
// unknown id, as there is no model to take it from.
TEST_F(TranscriptionManagerTest, FailedLoadsAreAnnouncedAndKeepTheEarlierModel) {
  auto& m = make();
  struct Case {
    std::string id;
    std::optional<std::string> load_error;
    std::string error;
    json name;
  } cases[] = {
      {"nope", std::nullopt, "Model not found: nope", nullptr},
      {"medium", std::nullopt, "Model not downloaded", "Corvale Medium"},
      {"uzu-qwen3-0.6b", std::nullopt,
       "Corvale Offline AI - Compact is a Uzu LLM model, not a transcription model. Use it for Privacy Mode AI note "
       "generation, not transcription.",
       "Corvale Offline AI - Compact"},
      {"parakeet-tdt-0.6b-v3", std::nullopt,
       "Failed to load parakeet model parakeet-tdt-0.6b-v3: the parakeet engine is not available in this build",
       "Corvale"},
      {"large", "out of memory", "Failed to load whisper model large: out of memory", "Corvale Large"},
  };
  for (const auto& c : cases) {
    clear_events();
    // Only "large" gets as far as the scripted loader; the other cases clear the error and must
    // fail before it.
    script_->load_error = c.load_error;
    auto r = m.load_model(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_failed"})) << c.id;
    const json expected{
        {"event_type", "loading_failed"}, {"model_id", c.id}, {"model_name", c.name}, {"error", c.error}};
    EXPECT_EQ(last_event(), expected);
    // The earlier model survives every failure, so an engine may be replaced only once its
    // successor has loaded.
    EXPECT_EQ(m.get_current_model(), "small") << c.id;
    EXPECT_TRUE(m.is_model_loaded()) << c.id;
  }
}

TEST_F(TranscriptionManagerTest, GarbageWhisperFileIsALoadErrorNotACrash) {
  std::string garbage(4096, '\0');
  // A fixed pattern keeps the failure repeatable. It starts with the bytes 0, 37, 74, 111 and
  // wraps at 256, so index 7 gives 259 & 0xff = 3.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 37) & 0xff);
  // Must happen before make(), whose construction reads the file.
  touch(models_dir() / "ggml-small.bin", garbage);
  auto d = deps();
  d.load_whisper = nullptr;  // the real whisper.cpp engine
  auto& m = make(std::move(d));
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_EQ(last_event()["error"], "Failed to load whisper model small: invalid model file (bad magic)");
}

TEST_F(TranscriptionManagerTest, RealWhisperEngineRunsInTheSlot) {
  // Replaces the one-byte placeholder with a file that the real loader accepts.
  ASSERT_TRUE(corvale::testing::write_whisper_test_model(models_dir() / "ggml-small.bin"));
  auto d = deps();
  d.load_whisper = nullptr;
  auto& m = make(std::move(d));
  ASSERT_TRUE(m.is_model_loaded()) << last_event().dump();
  auto opts = options();
  opts.vocabulary = audio_toolkit::medical_vocabulary::MedicalVocabulary::select("cardiology", "en", {});
  // The generated model gives no predictable words, so the test asks only that some result comes
  // back, not what it says.
  auto r = m.transcribe_if_current(std::vector<float>(32000, 0.05f), opts, true, [] { return true; });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->has_value());
}

// Two repairs are visible in the text: "isn 't" becomes "isn't" and "stable ," becomes "stable,".
// The terms reach the engine joined by a comma and a blank, and a job without vocabulary passes no
// prompt at all rather than an empty one.
TEST_F(TranscriptionManagerTest, TranscriptionNormalisesTrimsAndPassesTheMedicalPrompt) {
  auto& m = make();
  script_->reply = "  the patient isn 't stable , on metoprolol \n";
  auto opts = options();
  opts.vocabulary.selected_terms = {"metoprolol", "atrial fibrillation"};
  opts.vocabulary.prompt_candidates = opts.vocabulary.selected_terms;
  auto r = m.transcribe_if_current(audio_, opts, true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "the patient isn't stable, on metoprolol");
  r = m.transcribe_if_current(audio_, options(), true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(script_->prompts,
            (std::vector<std::optional<std::string>>{"metoprolol, atrial fibrillation", std::nullopt}));

  script_->engine_error = "decoder failed";
  r = m.transcribe_if_current(audio_, options(), false, [] { return true; });
  ASSERT_FALSE(r);
  // The manager puts the kind of engine in front of the engine's own message.
  EXPECT_EQ(r.error().message, "Whisper transcription failed: decoder failed");
}

// The clock stands ten minutes past construction when the empty job arrives, twice the five minute
// limit. If that job did not renew the activity time, the idle check at the end would unload the
// model, since loading does not renew it.
TEST_F(TranscriptionManagerTest, EmptyAudioIsEmptyTextWithoutTheEngineButCountsAsActivity) {
  set_timeout("min5");
  auto& m = make();
  m.unload_model();
  clock_.advance(10min);
  auto r = m.transcribe_if_current({}, options(), true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(script_->calls, 0);
  EXPECT_FALSE(m.is_model_loaded());  // not even loaded for it

  ASSERT_TRUE(m.load_model("small"));
  m.idle_check();
  EXPECT_TRUE(m.is_model_loaded());  // the empty transcription was the latest activity
}

TEST_F(TranscriptionManagerTest, TranscriptionLoadsTheOptionsModelWhenNeeded) {
  auto& m = make();
  m.unload_model();
  clear_events();
  auto r = m.transcribe_if_current(audio_, options(), true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "the patient is stable");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed"}));

  // A changed selection takes effect at the next transcription that carries it.
  r = m.transcribe_if_current(audio_, options("large"), true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(m.get_current_model(), "large");
  // Construction, the reload after unloading and the switch to "large" make three.
  EXPECT_EQ(script_->loads, 3);

  // The failed switch wraps the load error in advice for the user and, as with a direct load,
  // leaves the current engine in its slot.
  r = m.transcribe_if_current(audio_, options("medium"), true, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to auto-load model 'medium': Model not downloaded. Please check that the model is downloaded and "
            "try again.");
  EXPECT_EQ(m.get_current_model(), "large");
}

// A stale job is a success holding an empty optional, which sets it apart from both an error and
// an empty text. The manager has to ask is_current again after each slow step, so the flag is
// flipped inside the hooks, while that step is running.
TEST_F(TranscriptionManagerTest, StaleJobsYieldNothing) {
  auto& m = make();
  m.unload_model();
  bool current = true;
  auto is_current = [&] { return current; };

  // Cancelled while its model loads: nothing comes back, but the load completes.
  script_->during_load = [&] { current = false; };
  auto r = m.transcribe_if_current(audio_, options(), true, is_current);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(m.get_current_model(), "small");
  EXPECT_EQ(script_->calls, 0);

  // Cancelled during inference: the text is discarded, and so is an error.
  script_->during_load = nullptr;
  current = true;
  script_->during_transcribe = [&] { current = false; };
  r = m.transcribe_if_current(audio_, options(), true, is_current);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // The hook still flips the flag, so the job is stale by the time the engine fails, and staleness
  // wins over the error.
  script_->engine_error = "boom";
  current = true;
  r = m.transcribe_if_current(audio_, options(), true, is_current);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // Stale from the start: the engine is not touched.
  const int calls = script_->calls;
  r = m.transcribe_if_current(audio_, options(), true, [] { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(script_->calls, calls);
}

// A preview is followed by more audio for the same model, so only a job marked final empties the
// slot. The text of that final job must still be returned after its engine is gone.
TEST_F(TranscriptionManagerTest, ImmediatelyUnloadsAfterFinalsButNotPreviews) {
  set_timeout("immediately");
  auto& m = make();
  auto r = m.transcribe_if_current(audio_, options(), false, [] { return true; });
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(m.is_model_loaded());
  clear_events();
  r = m.transcribe_if_current(audio_, options(), true, [] { return true; });
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "the patient is stable");
  EXPECT_FALSE(m.is_model_loaded());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"unloaded_manually"}));
  EXPECT_EQ(script_->finals, (std::vector<bool>{false, true}));
}

// For "sec5" the model stays at 5000 ms of idleness and goes at 5001 ms. The two settings without
// a limit must survive a whole day, since "immediately" acts after a final job and not through the
// idle check.
TEST_F(TranscriptionManagerTest, IdleTimeoutsUnloadOnlyStrictlyAfterTheirTime) {
  struct Case {
    const char* setting;
    std::optional<std::chrono::milliseconds> timeout;
  } cases[] = {
      {"sec5", 5000ms},    {"min2", 120000ms},   {"min5", 300000ms},      {"min10", 600000ms},
      {"min15", 900000ms}, {"hour1", 3600000ms}, {"never", std::nullopt}, {"immediately", std::nullopt},
  };
  auto& m = make();
  for (const auto& c : cases) {
    set_timeout(c.setting);
    // The round before may have unloaded the model, so each one starts by loading it again.
    ASSERT_TRUE(m.load_model("small"));
    // Sets the activity time to the present clock reading. It is a preview because a final job
    // would empty the slot under "immediately".
    ASSERT_TRUE(m.transcribe_if_current(audio_, options(), false, [] { return true; }));
    clear_events();
    if (!c.timeout) {
      clock_.advance(24h);
      m.idle_check();
      EXPECT_TRUE(m.is_model_loaded()) << c.setting;
      continue;
    }
    clock_.advance(*c.timeout);
    m.idle_check();
    EXPECT_TRUE(m.is_model_loaded()) << c.setting << " at exactly its timeout";
    clock_.advance(1ms);
    m.idle_check();
    EXPECT_FALSE(m.is_model_loaded()) << c.setting;
    // An idle unload is announced twice, first as an ordinary unload and then with its cause;
    // listeners must expect both, in this order.
    EXPECT_EQ(event_types(), (std::vector<std::string>{"unloaded_manually", "unloaded_due_to_idle"})) << c.setting;
    m.idle_check();  // nothing loaded: nothing more announced
    EXPECT_EQ(event_types().size(), 2u);
  }
}

// The load happens an hour after construction, yet the next check unloads the model at once:
// idleness is measured from the last activity, and a load does not move it.
TEST_F(TranscriptionManagerTest, LoadingDoesNotCountAsActivity) {
  set_timeout("min2");
  auto& m = make();
  clock_.advance(1h);
  ASSERT_TRUE(m.load_model("large"));
  m.idle_check();
  EXPECT_FALSE(m.is_model_loaded());
}

TEST_F(TranscriptionManagerTest, WatcherThreadUnloadsOnItsOwnAndStopsPromptly) {
  set_timeout("sec5");
  auto d = deps();
  // The interval runs in real time while idleness is read from the manual clock, so the thread
  // ticks quickly and sees six idle seconds as soon as the clock is advanced.
  d.watch_interval = 5ms;
  auto& m = make(std::move(d));
  clock_.advance(6s);
  // The notice follows the unloading, so wait for the notice.
  for (int i = 0; i < 5000 && event_types().back() != "unloaded_due_to_idle"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(event_types().back(), "unloaded_due_to_idle");
  EXPECT_FALSE(m.is_model_loaded());

  // With the real interval of ten seconds, shutting down still does not wait for a tick.
  auto slow = deps();
  const auto start = std::chrono::steady_clock::now();
  // This also releases the first manager, so the measured time covers stopping both watcher
  // threads.
  make(std::move(slow));
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// After an exception the state of the engine is unknown, so the manager refuses to transcribe or
// load from then on. The script stops throwing before the second call, which shows that the
// refusal comes from the manager and not from the engine.
TEST_F(TranscriptionManagerTest, AnEngineThatThrowsBreaksTheOperationLock) {
  auto& m = make();
  script_->throw_in_transcribe = true;
  EXPECT_THROW((void)m.transcribe_if_current(audio_, options(), true, [] { return true; }), std::runtime_error);
  script_->throw_in_transcribe = false;
  auto r = m.transcribe_if_current(audio_, options(), true, [] { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Inference engine lock failed");
  EXPECT_EQ(m.load_model("large").error().message, "Inference engine lock failed");
  m.unload_model();  // freeing the engine stays possible
  EXPECT_FALSE(m.is_model_loaded());
}

TEST(TranscriptionOptions, FromSettingsCopiesTheSelectionAndSelectsTheVocabulary) {
  auto s = settings::get_default_settings();
  s.selected_model = "turbo";
  s.selected_language = "en";
  s.translate_to_english = true;
  s.medical_specialty = "cardiology";
  s.custom_words = {"Okafor syndrome"};
  auto o = TranscriptionOptions::from_settings(s);
  EXPECT_EQ(o.model, "turbo");
  EXPECT_EQ(o.language, "en");
  EXPECT_TRUE(o.translate);
  EXPECT_EQ(o.vocabulary,
            audio_toolkit::medical_vocabulary::MedicalVocabulary::select("cardiology", "en", s.custom_words));
  // Without this the comparison above would also pass if both selections were empty.
  EXPECT_FALSE(o.vocabulary.selected_terms.empty());
}

}  // namespace
}  // namespace corvale::transcription
