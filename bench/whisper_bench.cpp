// Whisper through our engine against whisper.cpp called directly, on the same tiny-architecture
// model (random weights, written by the benchmark) and the same audio, alternating in one run.
// The ratio should stay near 1.0: the engine adds a file check at load and nothing per call.
//
// Random weights decode gibberish until the text context is full, then retry at every fallback
// temperature; the text context is cut to 64 positions so one run stays near a second. Both
// states see the same sequence of calls, so whisper.cpp's sampling makes the same choices in
// both: the cost of each pair is the same work.
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/support/whisper_test_model.h"
#include "audio_toolkit/medical_vocabulary.h"
#include "engines/transcription.h"
#include "engines/whisper_engine.h"
#include "pairs.h"

namespace {

namespace fs = std::filesystem;
namespace tr = corvale::transcription;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("corvale_whisper_bench_" + std::to_string(::getpid()));
  fs::path model = dir / "ggml-tiny-random.bin";
  std::vector<float> audio;

  Fixture() {
    fs::create_directories(dir);
    auto shape = corvale::testing::WhisperTestModelShape::tiny();
    shape.n_text_ctx = 64;
    corvale::testing::write_whisper_test_model(model, shape);
    // Two seconds of a voiced-like signal: a few harmonics under light noise.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    audio.resize(2 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      audio[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 140 * t) + 0.1 * std::sin(2 * M_PI * 280 * t) +
                                    0.05 * std::sin(2 * M_PI * 420 * t)) +
                 noise(rng);
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Medians: on a shared machine one disturbed run must not decide the ratio.
double median(std::vector<double> v) { return corvale::bench::quantile(std::move(v), 0.5); }

// The same parameters the engine passes.
whisper_full_params direct_params(const char* prompt) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = 3;
  p.beam_search.patience = -1.0f;
  p.language = "en";
  p.translate = false;
  p.print_special = p.print_progress = p.print_realtime = p.print_timestamps = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.no_speech_thold = 0.2f;
  p.initial_prompt = prompt;
  return p;
}

std::string run_direct(whisper_context* ctx, whisper_state* state, const std::vector<float>& audio,
                       const char* prompt) {
  const auto params = direct_params(prompt);
  if (whisper_full_with_state(ctx, state, params, audio.data(), static_cast<int>(audio.size())) != 0) return {};
  std::string text;
  for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i)
    text += whisper_full_get_segment_text_from_state(state, i);
  return text;
}

// Each round runs the engine and whisper.cpp twice (A and B), in an order that rotates from round
// to round. The engine's figure is the median of its round-by-round ratios to A; B against A is
// the control: how far two identical runs drift apart here, which bounds what the engine's ratio
// can resolve.
void BM_WhisperEngineVsDirect(benchmark::State& state) {
  constexpr size_t kRounds = 21;
  auto& f = fixture();
  auto engine = tr::load_whisper_engine(f.model);  // also quiets whisper.cpp's own log
  if (!engine) {
    state.SkipWithError(engine.error().message.c_str());
    return;
  }
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = true;
  cp.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(f.model.c_str(), cp);
  whisper_state* wstate = ctx ? whisper_init_state(ctx) : nullptr;
  if (!wstate) {
    state.SkipWithError("whisper.cpp could not load the generated model");
    if (ctx) whisper_free(ctx);
    return;
  }
  // The prompt the app passes for English dictation: the general medical vocabulary.
  namespace mv = corvale::audio_toolkit::medical_vocabulary;
  tr::TranscriptionOptions options{"bench", "en", mv::MedicalVocabulary::select("general", "en", {}), false};
  const auto prompt = mv::MedicalVocabulary::whisper_prompt(options.vocabulary);
  const char* prompt_c = prompt ? prompt->c_str() : nullptr;

  auto direct = [&] {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(run_direct(ctx, wstate, f.audio, prompt_c));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto ours = [&] {
    const auto t0 = Clock::now();
    auto text = (*engine)->transcribe({f.audio, options, true, prompt});
    benchmark::DoNotOptimize(text);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // First runs allocate each state's compute buffers; keep them out of the comparison.
  direct();
  ours();
  std::vector<double> direct_s, engine_s, ratios, control;
  for (auto _ : state) {
    for (size_t round = 0; round < kRounds; ++round) {
      double e = 0, a = 0, b = 0;
      switch (round % 3) {
        case 0: e = ours(), a = direct(), b = direct(); break;
        case 1: a = direct(), b = direct(), e = ours(); break;
        default: b = direct(), e = ours(), a = direct(); break;
      }
      direct_s.push_back(a);
      engine_s.push_back(e);
      ratios.push_back(e / a);
      control.push_back(b / a);
    }
    state.SetIterationTime(median(engine_s));
  }
  const auto r = corvale::bench::spread(ratios);
  const auto c = corvale::bench::spread(control);
  state.counters["direct_ms"] = median(direct_s) * 1e3;
  state.counters["engine_ms"] = median(engine_s) * 1e3;
  state.counters["pair_ratio"] = r.median;
  state.counters["pair_ratio_q1"] = r.q1;
  state.counters["pair_ratio_q3"] = r.q3;
  state.counters["aa_ratio"] = c.median;
  state.counters["aa_ratio_q1"] = c.q1;
  state.counters["aa_ratio_q3"] = c.q3;
  state.counters["rounds"] = static_cast<double>(ratios.size());
  state.counters["prompt_bytes"] = static_cast<double>(prompt ? prompt->size() : 0);
  whisper_free_state(wstate);
  whisper_free(ctx);
}
BENCHMARK(BM_WhisperEngineVsDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Loading: our file check plus whisper.cpp's load, against whisper.cpp's load alone.
void BM_WhisperLoadVsDirect(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> direct_s, engine_s;
  for (auto _ : state) {
    auto t0 = Clock::now();
    whisper_context_params cp = whisper_context_default_params();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(f.model.c_str(), cp);
    whisper_state* ws = ctx ? whisper_init_state(ctx) : nullptr;
    if (ws) whisper_free_state(ws);
    if (ctx) whisper_free(ctx);
    auto t1 = Clock::now();
    auto engine = tr::load_whisper_engine(f.model);
    benchmark::DoNotOptimize(engine);
    engine = corvale::fail("released");
    auto t2 = Clock::now();
    direct_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    engine_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(engine_s.back());
  }
  state.counters["ratio_to_direct"] = median(engine_s) / median(direct_s);
}
BENCHMARK(BM_WhisperLoadVsDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
