// The Parakeet TDT decode on the fixture networks (build/fixtures/parakeet): decoder steps per
// second of the greedy pass, and the guided pass's cost as a ratio to the greedy pass on the same
// window, both measured in the same run. The window repeats "the patient has hipotension" so that
// every segment between checkpoints holds a near miss for the guided pass to work on.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "engines/medical_parakeet.h"
#include "engines/parakeet_model.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
namespace mp = corvale::medical_parakeet;
namespace pm = corvale::parakeet_model;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ParakeetGreedyAndGuided(benchmark::State& state) {
  const fs::path dir = fs::path(CORVALE_FIXTURES_DIR) / "parakeet";
  auto model = pm::ParakeetModel::open(dir);
  auto text = corvale::util::read_file(dir / "vocab.txt");
  if (!model || !text) {
    state.SkipWithError("the Parakeet fixture is missing; build the corvale_fixtures target");
    return;
  }
  auto table = mp::read_token_table(*text);
  if (!table || !table->second) {
    state.SkipWithError("the fixture's vocab.txt does not read");
    return;
  }
  // The fixture's frame codes: the, patient, has, hi|hy, po, tension, blank; 50 times (350 frames).
  std::vector<float> samples;
  for (int i = 0; i < 50; ++i) samples.insert(samples.end(), {1, 2, 3, 4, 5, 6, 0});
  const auto n = static_cast<std::int64_t>(samples.size());
  auto features =
      (*model)->preprocess(corvale::onnx::Tensor::f32({1, n}, samples), corvale::onnx::Tensor::i64({1}, {n}));
  auto encoded = features ? (*model)->encode(features->first, features->second) : std::unexpected(features.error());
  auto initial = (*model)->create_decoder_state();
  if (!encoded || !initial) {
    state.SkipWithError("the fixture networks did not run");
    return;
  }
  mp::Frames frames{static_cast<std::size_t>(encoded->first.shape[1]),
                    static_cast<std::size_t>(encoded->first.shape[2]), *encoded->first.floats()};
  const auto length = static_cast<std::size_t>(encoded->second.front());

  std::size_t steps = 0;
  pm::ParakeetModel* layer = model->get();
  mp::MedicalParakeet engine(table->first, *table->second,
                             [&](std::span<const float> frame, std::span<const std::int32_t> tokens,
                                 const pm::DecoderState& s) -> corvale::Result<pm::DecodeOutput> {
                               ++steps;
                               auto out = layer->decode_step(tokens, frame, s);
                               if (!out) return std::unexpected(out.error().to_error());
                               return std::move(*out);
                             });

  std::vector<double> greedy_s, guided_s;
  std::size_t greedy_steps = 0, guided_steps = 0;
  std::string guided_text;
  for (auto _ : state) {
    steps = 0;
    const auto t0 = Clock::now();
    auto baseline = engine.greedy_decode(frames, length, *initial);
    const auto t1 = Clock::now();
    greedy_steps = steps;
    if (!baseline) {
      state.SkipWithError(baseline.error().message.c_str());
      return;
    }
    steps = 0;
    guided_text = engine.finish(frames, length, *baseline, {"hypotension"}, true);
    const auto t2 = Clock::now();
    guided_steps = steps;
    greedy_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    guided_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(greedy_s.back() + guided_s.back());
  }
  benchmark::DoNotOptimize(guided_text);
  state.counters["greedy_steps"] = static_cast<double>(greedy_steps);
  state.counters["greedy_steps_per_s"] = static_cast<double>(greedy_steps) / median(greedy_s);
  state.counters["guided_steps"] = static_cast<double>(guided_steps);
  state.counters["guided_to_greedy"] = median(guided_s) / median(greedy_s);
}
BENCHMARK(BM_ParakeetGreedyAndGuided)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
