// Throughput of the dictation formatter and the custom-word matcher on a 2,000-word dictation with
// 200 custom words, as words per second and as a multiple of the time a plain whitespace split of
// the same text takes in this run ("x_split": 1 would be as fast as the split).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_toolkit/dictation_format.h"

namespace df = corvale::audio_toolkit::dictation_format;

namespace {

struct Fixture {
  std::string text;
  std::vector<std::string> words;
  std::vector<std::string> custom_words;
  std::vector<df::DictationMacro> macros = df::default_dictation_macros();
};

uint32_t next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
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
    for (size_t pos = 0; pos < f.text.size();) {
      const size_t end = std::min(f.text.find(' ', pos), f.text.size());
      f.words.emplace_back(f.text.substr(pos, end - pos));
      pos = end + 1;
    }
    return f;
  }();
  return f;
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

using Clock = std::chrono::steady_clock;

// Seconds per split of the fixture, measured once per process.
double split_seconds() {
  static const double seconds = [] {
    const auto& text = fixture().text;
    size_t passes = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    while (elapsed < std::chrono::milliseconds(200)) {
      benchmark::DoNotOptimize(plain_split(text));
      ++passes;
      elapsed = Clock::now() - start;
    }
    return std::chrono::duration<double>(elapsed).count() / static_cast<double>(passes);
  }();
  return seconds;
}

template <class Pass>
void measure(benchmark::State& state, Pass pass) {
  const double reference = split_seconds();
  const auto words = static_cast<double>(fixture().words.size());
  const auto start = Clock::now();
  for (auto _ : state) pass();
  const double per_pass =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["words_per_s"] =
      benchmark::Counter(words * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_split"] = per_pass / reference;
}

void BM_PlainWhitespaceSplit(benchmark::State& state) {
  measure(state, [] { benchmark::DoNotOptimize(plain_split(fixture().text)); });
}

void BM_FormatterWholeDictation(benchmark::State& state) {
  const auto& f = fixture();
  measure(state, [&] {
    df::StreamingDictationFormatter formatter(f.macros, f.custom_words);
    benchmark::DoNotOptimize(formatter.push(f.text));
    benchmark::DoNotOptimize(formatter.flush());
  });
}

// As the live session feeds it: a few stable words at a time.
void BM_FormatterStreamingFiveWords(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<std::string> pieces;
  for (size_t i = 0; i < f.words.size(); i += 5) {
    std::string piece;
    for (size_t j = i; j < std::min(i + 5, f.words.size()); ++j) piece += f.words[j] + " ";
    pieces.push_back(piece);
  }
  measure(state, [&] {
    df::StreamingDictationFormatter formatter(f.macros, f.custom_words);
    for (const auto& p : pieces) benchmark::DoNotOptimize(formatter.push(p));
    benchmark::DoNotOptimize(formatter.flush());
  });
}

void BM_MatcherApplySingle(benchmark::State& state) {
  const auto& f = fixture();
  const df::DictionaryMatcher matcher(f.custom_words);
  measure(state, [&] {
    for (const auto& w : f.words) benchmark::DoNotOptimize(matcher.apply_single(w));
  });
}

}  // namespace

BENCHMARK(BM_PlainWhitespaceSplit);
BENCHMARK(BM_FormatterWholeDictation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatterStreamingFiveWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatcherApplySingle)->Unit(benchmark::kMillisecond);
