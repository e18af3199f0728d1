// The stop of a dictation on the local road, from the release of the push-to-talk shortcut to the
// text in the clinician's field: the whole application of the simulated platform with an engine
// that answers at once in place of Parakeet, espeak-ng speech on the simulated microphone at the
// device's pace and another application's field focused. The reference, run in
// alternating rounds, hands the same text straight to the insertion job; what the road adds on top
// of it (stop cue, end of capture, finalising the last window, formatting) is the ratio.
//
// Reported: the median and p95 of each side in milliseconds, the median pair ratio with its
// quartiles, and the road's own cost (stop to field less the specified 50 ms clipboard wait). The speech plays in real time, so the 50 rounds take a few minutes. CORVALE_LOG=
// "corvale=debug" shows where a slow round spent its time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "dictation/insertion_jobs.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "host/global_shortcut.h"
#include "engines/transcription.h"
#include "native/audio_host.h"
#include "native/audio_host_sim.h"
#include "native/desktop.h"
#include "native/desktop_sim.h"
#include "pairs.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "setup.h"
#include "support/dictation_speech.h"
#include "support/shell_app.h"
#include "util/fs.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using namespace corvale;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kRounds = 50;
// The specified wait between writing the clipboard and re-focusing the field for the paste.
constexpr double kClipboardWait = 0.050;
constexpr const char* kShortcut = "option+space";
constexpr const char* kBefore = "Plan: ";
constexpr const char* kExpected = "Plan: the patient has";

std::string field_value() {
  auto field = native::SimDesktop::instance().focused_field();
  return field ? field->value : std::string();
}

// Seconds until the focused field no longer holds kBefore; negative after `limit`.
double seconds_until_field_changes(Clock::time_point start, Clock::duration limit = 30s) {
  while (field_value() == kBefore) {
    if (Clock::now() - start > limit) return -1;
    std::this_thread::sleep_for(50us);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Spells the marker samples of the dictation speech as the Parakeet fixture's decoder does (a
// sample's whole part is its word's code), without running any network.
class InstantEngine final : public transcription::SpeechEngine {
 public:
  transcription::EngineKind kind() const override { return transcription::EngineKind::Parakeet; }
  Result<std::string> transcribe(const transcription::EngineRequest& request) override {
    static const char* const kWords[] = {"", "the", "patient", "has"};
    std::string text;
    for (float sample : request.samples) {
      const int code = static_cast<int>(sample);
      if (code < 1 || code > 3) continue;
      if (!text.empty()) text += ' ';
      text += kWords[code];
    }
    return text;
  }
};

class Bench {
 public:
  // Empty when ready, else what went wrong.
  std::string open() {
    const fs::path data = dir_.path() / "com.corvale.app";
    fs::create_directories(data);
    auto model = testing::install_parakeet_fixture(data / "models");
    if (!model) return model.error().message;
    auto record = settings::get_default_settings();
    record.selected_model = *model;
    record.ai_scribe_enabled = false;
    record.privacy_mode_enabled = true;
    record.push_to_talk = true;
    record.start_hidden = true;  // the other application's field has the focus
    if (!util::write_file_atomic(data / "settings_store.json",
                                 json{{"settings", settings::to_store_json(record)}}.dump(), 0600))
      return "cannot write the settings";
    testing::TestAppOptions o;
    o.data_dir = data;
    o.configure = [](host::Builder& b) {
      b.plugin(native::audio_host::make_audio_plugin());
      b.plugin(native::make_desktop_plugin());
      b.plugin(std::make_unique<host::GlobalShortcutPlugin>());
      b.manage(std::make_shared<shortcut::ShortcutToggleStates>());
      auto engines = std::make_shared<setup::EngineLoaderOverrides>();
      engines->parakeet = [](const fs::path&) -> Result<std::unique_ptr<transcription::SpeechEngine>> {
        return std::make_unique<InstantEngine>();
      };
      b.manage(std::move(engines));
    };
    shell_ = std::make_unique<testing::ShellApp>(std::move(o));
    session_ = app().try_state<user_session::UserSession>();
    auto ticket = session_->begin_auth_transition();
    if (!ticket || !session_->commit_login(*ticket, "bench-user")) return "the sign-in was refused";
    auto wav = testing::write_dictation_speech(dir_.path() / "speech.wav", testing::kThePatientHas);
    if (!wav) return wav.error().message;
    wav_ = *wav;
    return {};
  }

  ~Bench() {
    if (shell_ && session_) session_->cancel_recording();  // a quit is refused while one is current
  }

  host::App& app() { return shell_->app(); }

  // One dictation; the seconds from the release to the text in the field, negative on a failure.
  double dictation() {
    if (!focus_field() || !app().sim("mic", {{"wav", wav_.string()}})) return -1;
    if (!shortcut("Pressed") || !session_->recording_context()) return -1;
    if (!app().try_state<native::SimAudioHost>()->wait_until_signal_done("Simulated Microphone", 20s)) return -1;
    std::this_thread::sleep_for(300ms);  // the closing silence reaches the speech detector
    const auto start = Clock::now();
    if (!shortcut("Released")) return -1;
    const double s = seconds_until_field_changes(start);
    return delivered() ? s : -1;
  }

  // The transcript handed straight to the insertion job of a recording whose target was captured.
  double insertion_alone() {
    if (!focus_field()) return -1;
    auto context = session_->begin_recording_internal(true);
    if (!context) return -1;
    auto target = app().try_state<paste_target::PasteTargetSession>();
    if (!target->recording_started(true, true, context->operation_id,
                                   settings::get_settings(app()).compatibility_paste_enabled))
      return -1;
    const auto start = Clock::now();
    if (!insertion_jobs::insert_local_dictation(app(), *context, "the patient has",
                                         app().try_state<last_scribe::LastScribeCache>()))
      return -1;
    const double s = seconds_until_field_changes(start);
    return delivered() ? s : -1;
  }

 private:
  bool focus_field() {
    return app()
        .sim("focus", {{"app", "Chart"},
                       {"bundle_id", "com.example.chart"},
                       {"pid", 4242},
                       {"role", "AXTextArea"},
                       {"value", kBefore},
                       {"selection", {6u, 0u}}})
        .has_value();
  }
  bool shortcut(const char* state) {
    return app().sim("shortcut", {{"shortcut", kShortcut}, {"state", state}}).has_value();
  }
  // The job ends the recording after its paste and verification. A round counts only when the
  // field holds the whole text: a lost focus or a wrong text would otherwise pass as a fast round.
  bool delivered() {
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(1ms))
      if (!session_->recording_context()) return field_value() == kExpected;
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::ShellApp> shell_;
  std::shared_ptr<user_session::UserSession> session_;
  fs::path wav_;
};

void BM_StopToField(benchmark::State& state) {
  corvale::log::init();
  Bench bench;
  if (auto error = bench.open(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  // A first dictation loads the engine and proves the road delivers what the fixture spells.
  if (bench.dictation() < 0 || field_value() != kExpected) {
    state.SkipWithError(("the warm-up dictation left \"" + field_value() + "\" in the field").c_str());
    return;
  }
  for (auto _ : state) {
    corvale::bench::Pairs p;
    std::string failure;
    // Seconds of one side; on a failure, what the field held at once, before the other side runs.
    auto run = [&](const char* side, auto fn) {
      const double s = failure.empty() ? fn() : -1;
      if (s < 0 && failure.empty()) failure = std::string(side) + " left \"" + field_value() + "\" in the field";
      return s;
    };
    auto dictation = [&] { return run("the dictation", [&] { return bench.dictation(); }); };
    auto insertion = [&] { return run("the insertion", [&] { return bench.insertion_alone(); }); };
    for (size_t i = 0; i < kRounds; ++i) {
      double c = 0, r = 0;
      if (i % 2 == 0) {
        c = dictation();
        r = insertion();
      } else {
        r = insertion();
        c = dictation();
      }
      if (!failure.empty()) {
        state.SkipWithError(("round " + std::to_string(i) + ": " + failure).c_str());
        return;
      }
      p.candidate_s.push_back(c);
      p.reference_s.push_back(r);
      p.ratios.push_back(c / r);
    }
    // The engine's own time is not in these figures; the output says so beside them.
    state.SetLabel("instant stand-in engine, not Parakeet");
    corvale::bench::report_ratio(state, "stop_to_field", p);
    state.counters["stop_to_field_median_ms"] = corvale::bench::quantile(p.candidate_s, 0.5) * 1e3;
    state.counters["stop_to_field_p95_ms"] = corvale::bench::quantile(p.candidate_s, 0.95) * 1e3;
    state.counters["insertion_median_ms"] = corvale::bench::quantile(p.reference_s, 0.5) * 1e3;
    state.counters["insertion_p95_ms"] = corvale::bench::quantile(p.reference_s, 0.95) * 1e3;
    // What the road itself costs: the stop-to-field time less the 50 ms the clipboard insertion
    // waits after writing the clipboard (the stand-in engine takes no time of its own).
    std::vector<double> road;
    for (double c : p.candidate_s) road.push_back(c - kClipboardWait);
    const auto r = corvale::bench::spread(road);
    state.counters["road_beyond_wait_median_ms"] = r.median * 1e3;
    state.counters["road_beyond_wait_q1_ms"] = r.q1 * 1e3;
    state.counters["road_beyond_wait_q3_ms"] = r.q3 * 1e3;
  }
}
BENCHMARK(BM_StopToField)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
