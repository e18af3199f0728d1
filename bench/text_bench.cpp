// Reconciliation and vocabulary selection, each reported as time per call and as a ratio to
// copying the call's inputs into fresh std::strings, measured in the same run.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audio_toolkit/medical_vocabulary.h"
#include "audio_toolkit/text/reconcile.h"

namespace {

namespace mv = corvale::audio_toolkit::medical_vocabulary;
using Clock = std::chrono::steady_clock;

// Mean wall time of one call, loop overhead included. The result of f is dropped, so f itself must
// keep its work from being optimized away, and calls must be above zero because it is the divisor.
template <class F>
double ns_per_call(F&& f, int calls) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

std::vector<std::string> copy_all(const std::vector<std::string>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// Both times must be in nanoseconds per call for the ratio to mean anything: 50000 against 2000
// gives 25, the cost of 25 plain copies of the inputs.
void report(benchmark::State& state, double subject_ns, double copy_ns) {
  state.counters["ns_per_call"] = subject_ns;
  state.counters["copy_ns"] = copy_ns;
  state.counters["ratio_to_copy"] = subject_ns / copy_ns;
}

// A dictated visit of 400 words, every fifth sentence with a drug name heard in pieces or
// misspelt, and the guided decode that spells them right.
std::pair<std::string, std::string> transcripts() {
  const std::pair<const char*, const char*> sentences[] = {
      {"patient reports chest pain on exertion for two weeks", "patient reports chest pain on exertion for two weeks"},
      {"started on metaprolol yesterday and tolerating it well",
       "started on metoprolol yesterday and tolerating it well"},
      {"history of a trial fib relation noted on prior visits", "history of atrial fibrillation noted on prior visits"},
      {"takes hydro chloro thiazide every morning with breakfast",
       "takes hydrochlorothiazide every morning with breakfast"},
      {"denies shortness of breath nausea or palpitations today",
       "denies shortness of breath nausea or palpitations today"},
  };
  std::string baseline, guided;
  std::size_t words = 0;
  // Stops at exactly 400 baseline words. One cycle of five sentences has 43, so nine give 387 and
  // the next sentence 396; the 8-word one after it would overshoot, and four single "and"s fill
  // the rest. The guided text ends up shorter, since its joined drug names count as fewer words.
  for (int i = 0; words < 400; ++i) {
    const auto& [b, g] = sentences[i % 5];
    std::string sb = b, sg = g;
    // Words are the spaces plus one, which holds because the sentences have single spaces and none
    // at the ends.
    std::size_t n = 1;
    for (char c : sb) n += c == ' ';
    if (words + n > 400) {
      sb = sg = "and";
      n = 1;
    }
    baseline += (baseline.empty() ? "" : " ") + sb;
    guided += (guided.empty() ? "" : " ") + sg;
    words += n;
  }
  return {baseline, guided};
}

void BM_ReconcileMedical(benchmark::State& state) {
  auto [baseline, guided] = transcripts();
  auto terms = mv::MedicalVocabulary::select("cardiology", "en", {}).selected_terms;
  terms.push_back("hydrochlorothiazide");
  // Fixes the list length whatever select returns: a longer list loses its tail, a shorter one is
  // filled with empty strings.
  terms.resize(200);
  corvale::audio_toolkit::text::reconcile_medical(baseline, guided, terms);  // statics built outside the timing
  auto copy = [&] {
    std::string b = baseline, g = guided;
    auto t = copy_all(terms);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(t);
  };
  double copy_ns = ns_per_call(copy, 2000);
  // A clock and call count of its own, because report needs the mean in nanoseconds to set against
  // copy_ns.
  auto start = Clock::now();
  std::int64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvale::audio_toolkit::text::reconcile_medical(baseline, guided, terms));
    ++calls;
  }
  report(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls, copy_ns);
}
// The unit changes only the benchmark's own time column; the counters stay in nanoseconds.
BENCHMARK(BM_ReconcileMedical)->Unit(benchmark::kMicrosecond);

void BM_SelectWithCustomWords(benchmark::State& state) {
  std::vector<std::string> custom;
  for (int i = 0; i < 40; ++i) custom.push_back(fmt::format("custom clinic term {}", i));
  const std::string specialty = "cardiology", language = "en";
  // An untimed first call, so that anything select sets up only once stays out of the figure.
  mv::MedicalVocabulary::select(specialty, language, custom);
  auto copy = [&] {
    std::string s = specialty, l = language;
    auto c = copy_all(custom);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(c);
  };
  double copy_ns = ns_per_call(copy, 20000);
  auto start = Clock::now();
  std::int64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mv::MedicalVocabulary::select(specialty, language, custom));
    ++calls;
  }
  report(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls, copy_ns);
}
BENCHMARK(BM_SelectWithCustomWords)->Unit(benchmark::kMicrosecond);

}  // namespace
