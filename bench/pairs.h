#pragma once
// Paired comparisons for the benchmarks: a candidate and its reference run one after the other,
// in alternating order, many times in one process; the figure is the median of the pair-by-pair
// ratios with its interquartile range, which a disturbed pair on a loaded machine cannot move much.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace corvale::bench {

struct Spread {
  double median = 0, q1 = 0, q3 = 0;
};

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

inline Spread spread(const std::vector<double>& v) { return {quantile(v, 0.5), quantile(v, 0.25), quantile(v, 0.75)}; }

struct Pairs {
  std::vector<double> candidate_s, reference_s, ratios;
};

// Runs `rounds` pairs; each side is timed over one call of its function. Odd rounds run the
// reference first, so what one leaves in the caches for the other cancels out.
template <class Candidate, class Reference>
Pairs run_pairs(size_t rounds, Candidate candidate, Reference reference) {
  using Clock = std::chrono::steady_clock;
  auto time = [](auto& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  Pairs p;
  for (size_t i = 0; i < rounds; ++i) {
    double c = 0, r = 0;
    if (i % 2 == 0) {
      c = time(candidate);
      r = time(reference);
    } else {
      r = time(reference);
      c = time(candidate);
    }
    p.candidate_s.push_back(c);
    p.reference_s.push_back(r);
    p.ratios.push_back(r > 0 ? c / r : 0.0);
  }
  return p;
}

inline void append(Pairs& to, const Pairs& more) {
  to.candidate_s.insert(to.candidate_s.end(), more.candidate_s.begin(), more.candidate_s.end());
  to.reference_s.insert(to.reference_s.end(), more.reference_s.begin(), more.reference_s.end());
  to.ratios.insert(to.ratios.end(), more.ratios.begin(), more.ratios.end());
}

// Counters "<name>_ratio" (median of pair ratios), "<name>_ratio_q1"/"_q3", and "rounds".
inline void report_ratio(benchmark::State& state, const std::string& name, const Pairs& p) {
  const auto s = spread(p.ratios);
  state.counters[name + "_ratio"] = s.median;
  state.counters[name + "_ratio_q1"] = s.q1;
  state.counters[name + "_ratio_q3"] = s.q3;
  state.counters["rounds"] = static_cast<double>(p.ratios.size());
}

}  // namespace corvale::bench
