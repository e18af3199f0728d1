// Exec to reachable: the program started headless on the simulated platform, timed from the spawn
// to its --ipc-info file (written once the bridge listens) and on to the answer of its first call
// (a direct command, which waits for the setup step that runs after the file is written), against
// a minimal Beast server of the same shape (bench/reference/minimal_server.cpp) timed to its own
// info file and its first answer, in alternating rounds. The program keeps one data folder over
// the rounds, as a clinician's does.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "child.h"
#include "host/bridge_client.h"
#include "loopback_client.h"
#include "pairs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds from the spawn to the info file and to the first call's answer; negative on a failure.
struct Start {
  double info_s = -1, answer_s = -1;
};

Start start_once(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& info) {
  std::error_code ec;
  fs::remove(info, ec);
  Start out;
  const auto t0 = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  const pid_t pid = corvale::bench::spawn(args, env);
  if (pid && corvale::bench::wait_for_file(info, pid)) {
    out.info_s = since();
    if (auto i = corvale::host::read_ipc_info(info)) {
      corvale::bench::Client client(i->port, i->token);
      if (client.ok() &&
          client.post(R"({"cmd":"get_app_dir_path","args":{},"label":"main"})").find("\"ok\"") != std::string::npos)
        out.answer_s = since();
    }
  }
  corvale::bench::stop(pid);
  return out;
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
  // Each side keeps its own figures, spawn to info file and to first answer: the pair's clock
  // would also count the stop that follows, and the program's shutdown is no part of its start.
  std::vector<Start> candidate_s, reference_s;
  auto side = [&](const std::vector<std::string>& args, const fs::path& file, std::vector<Start>& into) {
    return [&, file] {
      if (!failure.empty()) return;
      const Start s = start_once(args, env, file);
      if (s.info_s < 0) failure = args[0] + " did not become reachable";
      if (s.answer_s < 0 && failure.empty()) failure = args[0] + " did not answer its first call";
      into.push_back(s);
    };
  };
  auto candidate = side(program, info, candidate_s);
  auto ref = side(reference, reference_info, reference_s);
  candidate();  // the first start makes the data folder
  candidate_s.clear();
  corvale::bench::Pairs p, answer;
  for (auto _ : state) {
    (void)corvale::bench::run_pairs(kRounds, candidate, ref);
    for (size_t i = 0; i < std::min(candidate_s.size(), reference_s.size()); ++i) {
      const Start c = candidate_s[i], r = reference_s[i];
      p.candidate_s.push_back(c.info_s);
      p.reference_s.push_back(r.info_s);
      p.ratios.push_back(r.info_s > 0 ? c.info_s / r.info_s : 0.0);
      answer.candidate_s.push_back(c.answer_s);
      answer.reference_s.push_back(r.answer_s);
      answer.ratios.push_back(r.answer_s > 0 ? c.answer_s / r.answer_s : 0.0);
    }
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
  corvale::bench::report_ratio(state, "headless_first_answer_to_minimal", answer);
  state.counters["headless_first_answer_ms"] = corvale::bench::quantile(answer.candidate_s, 0.5) * 1e3;
  state.counters["minimal_first_answer_ms"] = corvale::bench::quantile(answer.reference_s, 0.5) * 1e3;
  state.counters["headless_first_answer_p95_ms"] = corvale::bench::quantile(answer.candidate_s, 0.95) * 1e3;
}
BENCHMARK(BM_HeadlessStart)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
