// Exec to reachable: the program started headless on the simulated platform, timed from the spawn
// to its --ipc-info file (written once the bridge listens), against a minimal Beast server of the
// same shape (bench/reference/minimal_server.cpp) timed to its own info file, in alternating
// rounds. The program keeps one data folder over the rounds, as a clinician's does.
#include <chrono>
#include <filesystem>
#include <string>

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
  auto side = [&](const std::vector<std::string>& args, const fs::path& file) {
    return [&, file] {
      if (!failure.empty()) return;
      if (start_once(args, env, file) < 0) failure = args[0] + " did not become reachable";
    };
  };
  auto candidate = side(program, info);
  auto ref = side(reference, reference_info);
  candidate();  // the first start makes the data folder
  corvale::bench::Pairs p;
  for (auto _ : state) p = corvale::bench::run_pairs(kRounds, candidate, ref);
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
