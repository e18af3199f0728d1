// Exec to reachable: the program started headless on the simulated platform, timed from the spawn
// to its --ipc-info file (written once the bridge listens), against a minimal Beast server of the
// same shape (bench/reference/minimal_server.cpp) timed to its own info file, in alternating
// rounds. The program keeps one data folder over the rounds, as a clinician's does.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child.h"
#include "pairs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds from the spawn to the info file; negative on a failure.
double start_once(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& info) {
  std::error_code ec;
  fs::remove(info, ec);
  const auto t0 = Clock::now();
  const pid_t pid = corvale::bench::spawn(args, env);
  const bool ready = pid && corvale::bench::wait_for_file(info, pid);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  corvale::bench::stop(pid);
  return ready ? s : -1;
}

void BM_HeadlessStart(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("corvale_start_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  const fs::path info = dir / "ipc.json", reference_info = dir / "reference.json";
  const auto bin = corvale::bench::binary_dir();
  const std::vector<std::string> program = {(bin / "corvale").string(), "--headless", "--platform", "sim",
                                            "--ipc-info", info.string()};
  const std::vector<std::string> reference = {(bin / "bench-minimal-server").string(), reference_info.string()};
  const auto env = corvale::bench::environment(
      {"XDG_DATA_HOME=" + (dir / "data").string(), "TMPDIR=" + dir.string(), "HOME=" + dir.string()}, {"CORVALE_LOG"});
  constexpr size_t kRounds = 21;
  std::string failure;
  // Each side keeps its own figure, spawn to info file: the pair's clock would also count the
  // stop that follows, and the program's shutdown is no part of its start.
  std::vector<double> candidate_s, reference_s;
  auto side = [&](const std::vector<std::string>& args, const fs::path& file, std::vector<double>& into) {
    return [&, file] {
      if (!failure.empty()) return;
      const double s = start_once(args, env, file);
      if (s < 0) failure = args[0] + " did not become reachable";
      into.push_back(s);
    };
  };
  auto candidate = side(program, info, candidate_s);
  auto ref = side(reference, reference_info, reference_s);
  candidate();  // the first start makes the data folder
  candidate_s.clear();
  corvale::bench::Pairs p;
  for (auto _ : state) {
    (void)corvale::bench::run_pairs(kRounds, candidate, ref);
    p.candidate_s = candidate_s;
    p.reference_s = reference_s;
    for (size_t i = 0; i < std::min(candidate_s.size(), reference_s.size()); ++i)
      p.ratios.push_back(reference_s[i] > 0 ? candidate_s[i] / reference_s[i] : 0.0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  corvale::bench::report_ratio(state, "headless_start_to_minimal", p);
  state.counters["headless_start_ms"] = corvale::bench::quantile(p.candidate_s, 0.5) * 1e3;
  state.counters["minimal_start_ms"] = corvale::bench::quantile(p.reference_s, 0.5) * 1e3;
  state.counters["headless_start_p95_ms"] = corvale::bench::quantile(p.candidate_s, 0.95) * 1e3;
}
BENCHMARK(BM_HeadlessStart)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
