// Throughput of the dictation formatter and the custom-word matcher on 2,000-word dictations, as
// words per second of the thread's CPU time and as a multiple of the time a plain whitespace split of the same text takes
// in this run ("x_split": 1 would be as fast as the split). Five fixtures: two texts with 200 and
// with 2,000 real custom words (the vocabulary's terms and clinicians' names, some misheard in the
// text): "real", short clinical sentences drawn again and again from a few hundred words, and
// "prose", running notes of eleven visits with capitals and marks (some eight hundred distinct
// words); and the older synthetic one (a few dozen words repeated, custom words made of twenty
// syllables), which runs first so that each formatter row can print its speed beside it
// ("x_synthetic", the row's words per second over the synthetic row's), and the 2,000-word rows
// beside their 200-word row ("x_200"). The formatters share the matcher of an unchanged word
// list, and with it its answers for each word already seen, as dictations do; the matcher's
// build and its uncached answers have rows of their own. "corrected" counts the custom words the
// output gained over the input, so a formatter that did nothing would show 0.
#include <algorithm>
#include <bit>
#include <map>
#include <unordered_set>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_toolkit/dictation_format.h"
#include "audio_toolkit/dictation_format/english_words.h"
#include "support/custom_words.h"
#include "util/unicode.h"

namespace df = corvale::audio_toolkit::dictation_format;

namespace {

struct Fixture {
  std::string name;
  std::string text;
  std::vector<std::string> words;
  std::vector<std::string> custom_words;
  std::vector<df::DictationMacro> macros = df::default_dictation_macros();
};

uint32_t next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::vector<std::string_view> plain_split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '\n' || text[i] == '\t') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void split_words(Fixture& f) {
  for (size_t pos = 0; pos < f.text.size();) {
    const size_t end = std::min(f.text.find(' ', pos), f.text.size());
    f.words.emplace_back(f.text.substr(pos, end - pos));
    pos = end + 1;
  }
}

Fixture realistic(size_t custom_words) {
  Fixture f;
  f.name = "real" + std::to_string(custom_words);
  f.custom_words = corvale::test_support::realistic_custom_words(custom_words);
  f.text = corvale::test_support::realistic_dictation(f.custom_words, 2000).text;
  split_words(f);
  return f;
}

Fixture prose(size_t custom_words) {
  Fixture f;
  f.name = "prose" + std::to_string(custom_words);
  f.custom_words = corvale::test_support::realistic_custom_words(custom_words);
  f.text = corvale::test_support::natural_dictation(f.custom_words, 2000).text;
  split_words(f);
  return f;
}

const Fixture& synthetic() {
  static const Fixture f = [] {
    Fixture f;
    f.name = "synthetic";
    f.custom_words = {"Mounjaro", "Ozempic", "Jardiance", "Zepbound", "Synthroid", "Eliquis", "Dr. Nguyen", "Xarelto"};
    const std::vector<std::string> syllables = {"zo", "lar", "vex", "mi", "tra", "pen", "dol", "ix", "ber", "qui",
                                                "sa", "ron", "cet", "fa", "lin", "mab", "tor", "xa", "nu",  "del"};
    uint32_t state = 7;
    while (f.custom_words.size() < 200) {
      std::string w;
      const int parts = 3 + static_cast<int>(next(state) % 2);
      for (int i = 0; i < parts; ++i) w += syllables[next(state) % syllables.size()];
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (f.custom_words.size() % 10 == 0) w = "Dr. " + w;  // some names with a blank
      f.custom_words.push_back(w);
    }
    const std::vector<std::string> common = {
        "the",      "patient", "reports", "pain",  "in",       "the",     "left",     "knee",         "since",
        "Monday",   "and",     "denies",  "fever", "chills",   "or",      "nausea",   "she",          "was",
        "started",  "on",      "daily",   "dose",  "of",       "with",    "good",     "response",     "blood",
        "pressure", "is",      "stable",  "today", "plan",     "to",      "continue", "current",      "therapy",
        "follow",   "up",      "in",      "two",   "weeks",    "history", "of",       "hypertension", "diabetes",
        "type",     "exam",    "shows",   "mild",  "swelling", "no",      "redness",  "review",       "labs",
        "next",     "visit",   "about"};
    const std::vector<std::string> spoken = {"comma",     "full stop", "new line",      "monjaro", "cinthroid",
                                             "zep bound", "jardians",  "new paragraph", "eloquis", "question mark"};
    size_t count = 0;
    while (count < 2000) {
      const auto pick = next(state) % 100;
      const std::string& w = pick < 8    ? spoken[next(state) % spoken.size()]
                             : pick < 12 ? f.custom_words[next(state) % f.custom_words.size()]
                                         : common[next(state) % common.size()];
      if (!f.text.empty()) f.text += ' ';
      f.text += w;
      count += static_cast<size_t>(std::count(w.begin(), w.end(), ' ')) + 1;
    }
    split_words(f);
    return f;
  }();
  return f;
}

const Fixture& real200() {
  static const Fixture f = realistic(200);
  return f;
}
const Fixture& real2000() {
  static const Fixture f = realistic(2000);
  return f;
}
const Fixture& prose200() {
  static const Fixture f = prose(200);
  return f;
}
const Fixture& prose2000() {
  static const Fixture f = prose(2000);
  return f;
}

// The 200-word fixture of a 2,000-word one, for its "x_200".
const Fixture* smaller_of(const Fixture& f) {
  if (&f == &real2000()) return &real200();
  if (&f == &prose2000()) return &prose200();
  return nullptr;
}

// Custom words, in their stored spelling, among the cores of a text's words.
size_t custom_word_count(const Fixture& f, std::string_view text) {
  static std::map<const Fixture*, std::unordered_set<std::string>> sets;
  auto& set = sets[&f];
  if (set.empty())
    for (const auto& w : f.custom_words) set.insert(w);
  size_t n = 0;
  for (const auto w : plain_split(text))
    if (const auto parts = df::split_token_affixes(w); parts && set.contains(std::string(parts->core))) ++n;
  return n;
}

using Clock = std::chrono::steady_clock;

// This thread's CPU time: on a shared machine the waits for a core are not the formatter's.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per split of the fixture, measured once per process and fixture.
double split_seconds(const Fixture& f) {
  static std::map<const Fixture*, double> measured;
  if (const auto it = measured.find(&f); it != measured.end()) return it->second;
  const double seconds = [&] {
    const auto& text = f.text;
    size_t passes = 0;
    const double start = thread_cpu_seconds();
    double elapsed = 0;
    while (elapsed < 0.2) {
      benchmark::DoNotOptimize(plain_split(text));
      ++passes;
      elapsed = thread_cpu_seconds() - start;
    }
    return elapsed / static_cast<double>(passes);
  }();
  measured[&f] = seconds;
  return seconds;
}

// Words per second of each row's last run, by row kind and fixture, for the rows after it.
std::map<std::pair<std::string, const Fixture*>, double>& speeds() {
  static std::map<std::pair<std::string, const Fixture*>, double> measured;
  return measured;
}

template <class Pass>
void measure(benchmark::State& state, const Fixture& f, Pass pass, const std::string& kind = {}) {
  const double reference = split_seconds(f);
  const auto words = static_cast<double>(f.words.size());
  const double start = thread_cpu_seconds();
  for (auto _ : state) pass();
  const double per_pass = (thread_cpu_seconds() - start) / static_cast<double>(state.iterations());
  state.counters["words_per_s"] = words / per_pass;
  state.counters["x_split"] = per_pass / reference;
  if (kind.empty()) return;
  speeds()[{kind, &f}] = words / per_pass;
  if (const auto it = speeds().find({kind, &synthetic()}); it != speeds().end() && &f != &synthetic())
    state.counters["x_synthetic"] = words / per_pass / it->second;
  if (const auto* smaller = smaller_of(f)) {
    if (const auto it = speeds().find({kind, smaller}); it != speeds().end())
      state.counters["x_200"] = words / per_pass / it->second;
  }
}

using FixtureFn = const Fixture& (*)();

void BM_PlainWhitespaceSplit(benchmark::State& state, FixtureFn fixture) {
  const auto& f = fixture();
  measure(state, f, [&] { benchmark::DoNotOptimize(plain_split(f.text)); });
}

void BM_FormatterWholeDictation(benchmark::State& state, FixtureFn fixture) {
  const auto& f = fixture();
  std::string output;
  measure(
      state, f,
      [&] {
        df::StreamingDictationFormatter formatter(f.macros, f.custom_words);
        benchmark::DoNotOptimize(formatter.push(f.text));
        benchmark::DoNotOptimize(formatter.flush());
        output = formatter.output();
      },
      "whole");
  state.counters["corrected"] =
      static_cast<double>(custom_word_count(f, output)) - static_cast<double>(custom_word_count(f, f.text));
}

// As the live session feeds it: a few stable words at a time.
void BM_FormatterStreamingFiveWords(benchmark::State& state, FixtureFn fixture) {
  const auto& f = fixture();
  std::vector<std::string> pieces;
  for (size_t i = 0; i < f.words.size(); i += 5) {
    std::string piece;
    for (size_t j = i; j < std::min(i + 5, f.words.size()); ++j) piece += f.words[j] + " ";
    pieces.push_back(piece);
  }
  std::string output;
  measure(
      state, f,
      [&] {
        df::StreamingDictationFormatter formatter(f.macros, f.custom_words);
        for (const auto& p : pieces) benchmark::DoNotOptimize(formatter.push(p));
        benchmark::DoNotOptimize(formatter.flush());
        output = formatter.output();
      },
      "streaming");
  state.counters["corrected"] =
      static_cast<double>(custom_word_count(f, output)) - static_cast<double>(custom_word_count(f, f.text));
}

void BM_MatcherApplySingle(benchmark::State& state, FixtureFn fixture) {
  const auto& f = fixture();
  const df::DictionaryMatcher matcher(f.custom_words);
  size_t changed = 0;
  measure(state, f, [&] {
    changed = 0;
    for (const auto& w : f.words) changed += matcher.apply_single(w) != w;
  });
  state.counters["corrected"] = static_cast<double>(changed);
}

// The formatters above share the matcher built for their word list; this is what a change of the
// list costs the next dictation, once.
void BM_MatcherBuild(benchmark::State& state, FixtureFn fixture) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(df::DictionaryMatcher(f.custom_words));
  state.counters["custom_words"] = static_cast<double>(f.custom_words.size());
}

// What the common English words cost: the table is built once per process, on first use.
void BM_EnglishWordTable(benchmark::State& state) {
  const auto start = Clock::now();
  const size_t count = df::common_english_word_count();
  const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  size_t hits = 0;
  const auto& f = real200();
  for (auto _ : state)
    for (const auto& w : f.words) hits += df::is_common_english_word(corvale::unicode::ascii_lowercase(w));
  benchmark::DoNotOptimize(hits);
  state.counters["words"] = static_cast<double>(count);
  state.counters["first_use_ms"] = build_ms;  // 0 when an earlier benchmark already built it
  // The slot table (4 bytes a slot, twice the words rounded up to a power of two) beside the
  // embedded text it points into.
  state.counters["table_kib"] = static_cast<double>(std::bit_ceil(count * 2 + 1) * 4) / 1024.0;
}

}  // namespace

BENCHMARK(BM_EnglishWordTable)->Iterations(50);
BENCHMARK_CAPTURE(BM_PlainWhitespaceSplit, real200, real200);
BENCHMARK_CAPTURE(BM_FormatterWholeDictation, synthetic, synthetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterWholeDictation, real200, real200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterWholeDictation, real2000, real2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterWholeDictation, prose200, prose200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterWholeDictation, prose2000, prose2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterStreamingFiveWords, synthetic, synthetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterStreamingFiveWords, real200, real200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterStreamingFiveWords, real2000, real2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterStreamingFiveWords, prose200, prose200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FormatterStreamingFiveWords, prose2000, prose2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherApplySingle, real200, real200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherApplySingle, real2000, real2000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherApplySingle, prose200, prose200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherApplySingle, synthetic, synthetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherBuild, real200, real200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MatcherBuild, real2000, real2000)->Unit(benchmark::kMillisecond);
