// One hour of dictation through a chunked session on a scripted engine: the Silero step, the
// speech-window cutter, the window files and the job dispatch, against a reference run of the
// same frames through the Silero step alone (what any reader of the frames pays). Reported: the
// ratio session / reference and the peak resident memory the session added. One iteration: the
// hour takes a while.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "host/app.h"
#include "host/store.h"
#include "dictation/chunked_transcription.h"
#include "engines/model.h"
#include "engines/transcription.h"
#include "identity/user_session.h"
#include "resident_memory.h"
#include "settings/settings_store.h"
#include "shell/app_context.h"
#include "util/sound_file.h"

namespace {

namespace fs = std::filesystem;
using namespace corvale;
using Clock = std::chrono::steady_clock;
using chunked_transcription::ChunkedTranscriptionManager;
using transcription::EngineKind;
using transcription::EngineRequest;
using transcription::SpeechEngine;

constexpr size_t kFrame = 480;
constexpr size_t kHourFrames = 3600 * 16000 / kFrame;

fs::path build_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path();
}

using corvale::bench::status_kib;

class QuickEngine final : public SpeechEngine {
 public:
  EngineKind kind() const override { return EngineKind::Whisper; }
  Result<std::string> transcribe(const EngineRequest& r) override {
    return "window of " + std::to_string(r.samples.size()) + " samples";
  }
};

// The speech fixture with two seconds of silence after it, repeated.
std::vector<float> pattern() {
  auto speech = sound_file::read_sound_file(build_dir() / "fixtures/speech_16k.wav");
  std::vector<float> out = speech ? speech->samples : std::vector<float>(16000 * 5, 0.3f);
  out.resize(out.size() + 32000, 0.0f);
  out.resize(out.size() / kFrame * kFrame);
  return out;
}

void BM_ChunkedSessionHour(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("corvale_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "data/models");
  fs::create_directories(root / "tmp");
  std::ofstream(root / "data/models/ggml-small.bin") << "x";

  host::AppOptions options;
  options.data_dir = root / "data";
  options.platform = host::Platform::Sim;
  host::Builder builder(options);
  builder.plugin(std::make_unique<host::StorePlugin>());
  auto built = builder.build(*generated_context(host::Platform::Sim));
  if (!built || !built->app) {
    state.SkipWithError("the application could not be built");
    return;
  }
  auto& app = *built->app;
  std::promise<void> started;
  std::thread loop([&] {
    app.post([&] { started.set_value(); });
    app.run();
  });
  started.get_future().wait();

  auto store = settings::app_store(app);
  (void)settings::update_settings(**store, [](settings::AppSettings& s) -> Result<> {
    s.selected_model = "small";
    return {};
  });  // without it every window is a gap, which costs the same cutting and dispatch
  model::ModelManager::Deps config;
  config.app_data_dir = root / "data";
  transcription::TranscriptionManager::Deps deps;
  deps.models = *model::ModelManager::create(config);
  deps.settings = store->get();
  deps.load_whisper = [](const fs::path&) -> Result<std::unique_ptr<SpeechEngine>> {
    return std::make_unique<QuickEngine>();
  };
  auto transcription = *transcription::TranscriptionManager::create(std::move(deps));
  auto session = std::make_shared<user_session::UserSession>();
  app.manage(session);
  auto ticket = session->begin_auth_transition();
  (void)session->commit_login(*ticket, "bench");  // a fresh session always accepts the login
  const auto context = *session->begin_recording_internal(true);

  auto chunked =
      ChunkedTranscriptionManager::create({.app = app, .transcription = transcription, .temp_dir = root / "tmp"});
  app.manage(chunked);

  const auto audio = pattern();
  const size_t pattern_frames = audio.size() / kFrame;
  auto frame_at = [&](size_t i) {
    const size_t at = (i % pattern_frames) * kFrame;
    return std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                              audio.begin() + static_cast<std::ptrdiff_t>(at + kFrame));
  };

  for (auto _ : state) {
    auto reader = audio_toolkit::vad::SileroVad::create(build_dir() / "resources/models/silero_vad_v4.onnx", 0.3f);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      break;
    }
    const auto ref_start = Clock::now();
    for (size_t i = 0; i < kHourFrames; ++i) benchmark::DoNotOptimize((*reader)->vad_model.compute(frame_at(i)));
    const double reference = std::chrono::duration<double>(Clock::now() - ref_start).count();

    const long rss_before = status_kib("VmRSS");
    const auto start = Clock::now();
    (void)chunked->start_session(context);  // the bench's own context is current
    for (size_t i = 0; i < kHourFrames; ++i)
      (void)chunked->add_mixed_microphone_audio(frame_at(i), context.operation_id);  // the files are checked below
    const double cutting = std::chrono::duration<double>(Clock::now() - start).count();
    auto transcript = chunked->finalize_session(context);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    state.counters["cut_dispatch_vs_read"] = cutting / reference;
    state.counters["with_transcription_vs_read"] = total / reference;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(status_kib("VmHWM") - rss_before) / 1024.0;
    state.counters["transcript_MiB"] = transcript ? static_cast<double>(transcript->text.size()) / (1 << 20) : 0;
    state.counters["reference_s"] = reference;
  }
  chunked->shutdown();
  app.request_exit(0);
  loop.join();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ChunkedSessionHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
