// The local engines on a busy machine, each transcription in a process of its own (this binary
// again, with a private first argument), on a fixed 30 s window:
//   - N = 3 x the usable cores transcriptions at once against N one after another (measured as N
//     times the mean of kSerialRuns of them): "concurrent_to_serial", the wall time from the
//     first start to the last end over the serial total (1.0 is no loss; below 1, the concurrent
//     runs used cores that one run leaves idle);
//   - the real-time factor idle and beside four busy-looping threads per usable core, in pairs of
//     alternating order: "loaded_to_idle_ratio", the median of the pairs' ratios, with the loops
//     in this process's session, where the scheduler shares the cores among the threads alike (one
//     transcription thread beside four loops gets a fifth of its core), and
//     "loaded_apart_to_idle_ratio" with the loops in a process of a session of their own, as a
//     browser or a video call started from the desktop is: with the kernel's autogroups on, the
//     scheduler then shares the cores between the two sessions before their threads.
// Each engine runs with the program's thread policy and with the runtimes' own defaults, in rows
// side by side; whisper.cpp also with libgomp told not to spin (OMP_WAIT_POLICY=PASSIVE, which
// libgomp reads only when it loads, so it goes into the children's environment).
//
// A child loads its engine, says so, and waits on a pipe that the parent closes once every child
// of the batch is ready: loading is outside the figures, and a batch starts at one instant. The
// children take their start and end from CLOCK_MONOTONIC, which every process shares.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../tests/support/whisper_test_model.h"
#include "audio_toolkit/medical_vocabulary.h"
#include "child.h"
#include "engines/parakeet_engine.h"
#include "engines/thread_policy.h"
#include "engines/transcription.h"
#include "engines/whisper_engine.h"
#include "pairs.h"
#include "support/wav.h"
#include "util/process.h"
#include "util/result.h"

extern char** environ;

namespace corvale::bench {
bool run_engine_contention_child(int argc, char** argv);
}

namespace {

namespace fs = std::filesystem;
namespace tr = corvale::transcription;
namespace mv = corvale::audio_toolkit::medical_vocabulary;
using corvale::thread_policy::ThreadPolicy;

constexpr std::string_view kChildFlag = "--engine-contention-child";
constexpr std::string_view kLoopsFlag = "--engine-contention-loops";  // COUNT SECONDS
constexpr int kReportFd = 3;  // the child's lines to the parent
constexpr int kGoFd = 4;      // end of file here starts the transcription
constexpr int kRate = 16000;
constexpr double kWindowSeconds = 30.0;
constexpr int kLoadedPairs = 2;
// The serial reference is N times the mean of this many runs (all N when N is smaller): running
// all N one after another would take minutes per variant on the Parakeet fixture.
constexpr int kSerialRuns = 5;
// A third past the goals (1.5 and 3.0) a figure has said enough: the runs stop there, and the
// "_capped" counters tell how many did (the ratio is then at least what is printed).
constexpr double kConcurrentCap = 2.0;
constexpr double kLoadedCap = 4.0;
constexpr auto kLoadLimit = std::chrono::seconds(60);
constexpr auto kIdleLimit = std::chrono::seconds(120);

double monotonic_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void say(const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(kReportFd, l.data(), l.size());
}

std::vector<float> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> samples(static_cast<std::size_t>(kWindowSeconds * kRate));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (in.gcount() != static_cast<std::streamsize>(samples.size() * sizeof(float))) samples.clear();
  return samples;
}

// child: <flag> parakeet|whisper bounded|runtime_defaults MODEL AUDIO
int child_main(int argc, char** argv) {
  if (argc != 6) {
    say("error usage");
    return 2;
  }
  const std::string_view engine_name = argv[2], policy_name = argv[3];
  const ThreadPolicy policy = policy_name == "runtime_defaults" ? ThreadPolicy::runtime_defaults() : ThreadPolicy::bounded();
  const auto samples = read_samples(argv[5]);
  if (samples.empty()) {
    say("error the window's audio does not read");
    return 1;
  }
  auto engine = engine_name == "whisper" ? tr::load_whisper_engine(argv[4], policy) : tr::load_parakeet_engine(argv[4], policy);
  if (!engine) {
    say("error " + engine.error().message);
    return 1;
  }
  // What the program passes for English dictation: the general medical vocabulary, a final window.
  tr::TranscriptionOptions options{"bench", "en", mv::MedicalVocabulary::select("general", "en", {}), false};
  std::optional<std::string> prompt;
  if (engine_name == "whisper") prompt = mv::MedicalVocabulary::whisper_prompt(options.vocabulary);
  say("ready");
  char byte = 0;
  while (::read(kGoFd, &byte, 1) > 0) {
  }
  const double start = monotonic_s();
  const auto text = (*engine)->transcribe({samples, options, true, prompt});
  const double end = monotonic_s();
  if (!text) {
    say("error " + text.error().message);
    return 1;
  }
  say(fmt::format("done {:.9f} {:.9f}", start, end));
  return 0;
}

// ---------------------------------------------------------------- the parent

struct Timing {
  double start = 0, end = 0;
  double seconds() const { return end - start; }
};

struct Variant {
  const char* engine;  // "parakeet" or "whisper"
  const char* policy;  // "bounded" or "runtime_defaults"
  bool omp_passive = false;
};

// A child's report pipe, read line by line.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The next line, or none at end of file or after the deadline (then timed_out()).
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
    timed_out_ = false;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, std::chrono::steady_clock::duration::zero()));
      // Past the deadline, what is already in the pipe still counts.
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready <= 0 && now >= deadline) {
        timed_out_ = true;
        return std::nullopt;
      }
      if (ready <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  bool timed_out_ = false;
  std::string buffer_;
};

struct Inputs {
  fs::path dir = fs::temp_directory_path() / ("corvale_contention_bench_" + std::to_string(::getpid()));
  fs::path whisper_model = dir / "ggml-mini-random.bin";
  fs::path parakeet_model = fs::path(CORVALE_FIXTURES_DIR) / "parakeet";
  fs::path whisper_audio = dir / "whisper.f32";
  fs::path parakeet_audio = dir / "parakeet.f32";
  std::string error;

  Inputs() {
    fs::create_directories(dir);
    // The Whisper engine tests' model. On the whisper bench's tiny architecture a 30 s window
    // takes seconds (random weights decode several seek windows, each through every fallback),
    // which N times over, one after another and per variant, is far beyond a benchmark run.
    if (!corvale::testing::write_whisper_test_model(whisper_model, corvale::testing::WhisperTestModelShape::mini()))
      error = "cannot write " + whisper_model.string();
    // The espeak speech, at the level the dictation tests use, repeated to fill the window.
    const auto speech = corvale::testing::read_wav(fs::path(CORVALE_FIXTURES_DIR) / "speech_16k.wav");
    if (speech.rate != kRate || speech.channels != 1 || speech.samples.empty()) {
      error = "the speech fixture is missing; build the corvale_fixtures target";
      return;
    }
    float peak = 0.f;
    for (float s : speech.samples) peak = std::max(peak, std::fabs(s));
    std::vector<float> window(static_cast<std::size_t>(kWindowSeconds * kRate));
    for (std::size_t i = 0; i < window.size(); ++i)
      window[i] = speech.samples[i % speech.samples.size()] * (0.3f / std::max(peak, 1e-6f));
    write(whisper_audio, window);
    // For the Parakeet fixture, whose decoder reads a sample's whole part as the code of a word,
    // a marker every 0.1 s spells "the patient has" over and over: the greedy decode emits tokens
    // and moves its state all through the window. No near miss of a vocabulary term: on this
    // fixture, whose frames are samples, the guided pass would search the whole window's 480,000
    // frames with four hypotheses, some 20 s of the same decoder steps.
    for (std::size_t i = 800, k = 0; i < window.size(); i += 1600, ++k)
      window[i] = static_cast<float>(1 + k % 3) + 0.5f;
    write(parakeet_audio, window);
    if (!fs::exists(parakeet_model / "decoder_joint-model.onnx"))
      error = "the Parakeet fixture is missing; build the corvale_fixtures target";
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) error = "cannot write " + path.string();
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

struct Batch {
  std::vector<Timing> timings;
  int capped = 0;  // children stopped at the limit; their end is the limit
};

// Starts `n` children of the variant, waits until all have loaded, runs `before_go`, lets them
// transcribe at once and collects their timings; a child still at work `limit` after the start is
// killed. Every child is reaped before it returns.
corvale::Result<Batch> run_batch(const Variant& v, int n, std::chrono::duration<double> limit,
                                 const std::function<void()>& before_go = {}) {
  const auto& in = inputs();
  const bool whisper = std::string_view(v.engine) == "whisper";
  const std::string self = (corvale::bench::binary_dir() / "corvale_bench").string();
  std::vector<std::string> args = {self,
                                   std::string(kChildFlag),
                                   v.engine,
                                   v.policy,
                                   (whisper ? in.whisper_model : in.parakeet_model).string(),
                                   (whisper ? in.whisper_audio : in.parakeet_audio).string()};
  // Nothing from the caller's environment tunes the runtimes behind our back.
  std::vector<std::string> env = corvale::bench::environment(
      v.omp_passive ? std::vector<std::string>{"OMP_WAIT_POLICY=PASSIVE"} : std::vector<std::string>{},
      {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS", "CORVALE_LOG"});
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return corvale::fail("pipe failed");
  std::vector<pid_t> pids;
  std::vector<std::unique_ptr<Reader>> readers;
  auto end_all = [&] {
    if (go[0] >= 0) ::close(go[0]);
    if (go[1] >= 0) ::close(go[1]);
    go[0] = go[1] = -1;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  };
  auto give_up = [&](const std::string& why) -> corvale::Result<Batch> {
    end_all();
    return corvale::fail("{} ({} {})", why, v.engine, v.policy);
  };
  for (int i = 0; i < n; ++i) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return give_up("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);  // dup2 clears close-on-exec
    posix_spawn_file_actions_adddup2(&actions, go[0], kGoFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    readers.push_back(std::make_unique<Reader>(report[0]));
    if (rc != 0) return give_up("cannot start " + self);
    pids.push_back(pid);
  }
  ::close(go[0]);
  go[0] = -1;
  const auto loaded_by = std::chrono::steady_clock::now() + kLoadLimit;
  for (auto& r : readers) {
    const auto l = r->line(loaded_by);
    if (l != "ready") return give_up("a child did not load: " + l.value_or("no answer"));
  }
  if (before_go) before_go();
  const double go_s = monotonic_s();
  const auto done_by =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  ::close(go[1]);
  go[1] = -1;
  Batch batch;
  for (auto& r : readers) {
    const auto l = r->line(done_by);
    Timing t;
    if (!l && r->timed_out()) {
      t = {go_s, go_s + limit.count()};
      ++batch.capped;
    } else if (!l || std::sscanf(l->c_str(), "done %lf %lf", &t.start, &t.end) != 2) {
      return give_up("a child did not transcribe: " + l.value_or("no answer"));
    }
    batch.timings.push_back(t);
  }
  end_all();  // the capped ones are still at work
  return batch;
}

// Threads that spin until stopped, and at the latest after `bound`.
class BusyLoops {
 public:
  BusyLoops(int count, std::chrono::steady_clock::duration bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, end] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 100000; ++k) x = x + 1;
          if (std::chrono::steady_clock::now() > end) return;
        }
      });
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The same loops in a process of its own, in a session of its own; it ends with the benchmark.
class BusyLoopsApart {
 public:
  BusyLoopsApart(int count, std::chrono::seconds bound) {
    const std::string self = (corvale::bench::binary_dir() / "corvale_bench").string();
    std::vector<std::string> args = {self, std::string(kLoopsFlag), std::to_string(count), std::to_string(bound.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (::posix_spawn(&pid_, self.c_str(), nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~BusyLoopsApart() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  BusyLoopsApart(const BusyLoopsApart&) = delete;
  BusyLoopsApart& operator=(const BusyLoopsApart&) = delete;

 private:
  pid_t pid_ = -1;
};

void BM_EngineContention(benchmark::State& state, Variant v) {
  if (!inputs().error.empty()) {
    state.SkipWithError(inputs().error.c_str());
    return;
  }
  const int cores = corvale::process::usable_cores();
  const int n = 3 * cores;
  const int serial_runs = std::min(n, kSerialRuns);
  for (auto _ : state) {
    // One after another, idle; the first ones in pairs with a run beside the busy loops, in
    // alternating order. A loaded run is stopped at kLoadedCap times the first idle one.
    std::vector<double> serial_s;
    corvale::bench::Pairs pairs, pairs_apart;
    int loaded_capped = 0;
    std::string error;
    auto idle = [&] {
      auto b = run_batch(v, 1, kIdleLimit);
      if (!b || b->capped) error = b ? "an idle transcription ran past its limit" : b.error().message;
      serial_s.push_back(b ? b->timings.front().seconds() : 0.0);
      return serial_s.back();
    };
    // One run beside 4 x cores busy loops: threads of this process, or a process in a session of
    // its own (`apart`).
    auto beside_loops = [&](bool apart) {
      const std::chrono::duration<double> limit(kLoadedCap * serial_s.front());
      const auto bound = std::chrono::ceil<std::chrono::seconds>(limit + std::chrono::seconds(5));
      std::unique_ptr<BusyLoops> loops_here;
      std::unique_ptr<BusyLoopsApart> loops_apart;
      auto b = run_batch(v, 1, limit, [&] {
        if (!apart) {
          loops_here = std::make_unique<BusyLoops>(4 * cores, bound);
          return;
        }
        loops_apart = std::make_unique<BusyLoopsApart>(4 * cores, bound);
        if (!loops_apart->started()) error = "cannot start the busy loops' process";
        // Its threads are running before the transcription starts, as the in-process ones are.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      loops_here.reset();
      loops_apart.reset();
      if (!b) error = b.error().message;
      loaded_capped += b ? b->capped : 0;
      return b ? b->timings.front().seconds() : 0.0;
    };
    idle();
    auto in_pairs = [&](corvale::bench::Pairs& into, const std::function<double()>& beside_loops, bool first) {
      for (int i = 0; i < kLoadedPairs && error.empty(); ++i) {
        double r = 0, l = 0;
        if (i % 2 == 0) {
          r = first && i == 0 ? serial_s.front() : idle(), l = beside_loops();
        } else {
          l = beside_loops(), r = idle();
        }
        into.reference_s.push_back(r);
        into.candidate_s.push_back(l);
        into.ratios.push_back(r > 0 ? l / r : 0.0);
      }
    };
    in_pairs(pairs, [&] { return beside_loops(false); }, true);
    in_pairs(pairs_apart, [&] { return beside_loops(true); }, false);
    while (static_cast<int>(serial_s.size()) < serial_runs && error.empty()) idle();
    if (!error.empty()) return state.SkipWithError(error.c_str());
    double serial_sum = 0;
    for (double s : serial_s) serial_sum += s;
    const double serial_total = serial_sum / static_cast<double>(serial_s.size()) * n;

    // All at once, stopped at kConcurrentCap times the serial total.
    auto together = run_batch(v, n, std::chrono::duration<double>(kConcurrentCap * serial_total));
    if (!together) return state.SkipWithError(together.error().message.c_str());
    double first = together->timings.front().start, last = together->timings.front().end;
    for (const auto& t : together->timings) first = std::min(first, t.start), last = std::max(last, t.end);

    state.SetIterationTime(last - first);
    state.counters["cores"] = static_cast<double>(cores);
    state.counters["processes"] = static_cast<double>(n);
    state.counters["serial_s"] = serial_total;
    state.counters["concurrent_s"] = last - first;
    state.counters["concurrent_to_serial"] = serial_total > 0 ? (last - first) / serial_total : 0.0;
    state.counters["concurrent_capped"] = static_cast<double>(together->capped);
    state.counters["rtf_idle"] = corvale::bench::quantile(serial_s, 0.5) / kWindowSeconds;
    state.counters["rtf_loaded"] = corvale::bench::quantile(pairs.candidate_s, 0.5) / kWindowSeconds;
    state.counters["loaded_capped"] = static_cast<double>(loaded_capped);
    corvale::bench::report_ratio(state, "loaded_to_idle", pairs);
    state.counters["rtf_loaded_apart"] = corvale::bench::quantile(pairs_apart.candidate_s, 0.5) / kWindowSeconds;
    corvale::bench::report_ratio(state, "loaded_apart_to_idle", pairs_apart);
  }
}

BENCHMARK_CAPTURE(BM_EngineContention, parakeet_bounded, Variant{"parakeet", "bounded"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EngineContention, parakeet_runtime_defaults, Variant{"parakeet", "runtime_defaults"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EngineContention, whisper_bounded, Variant{"whisper", "bounded"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EngineContention, whisper_runtime_defaults, Variant{"whisper", "runtime_defaults"})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_EngineContention, whisper_bounded_omp_passive, Variant{"whisper", "bounded", true})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace corvale::bench {

// Answers whether this process was started as a benchmark's child (it then did its work).
bool run_engine_contention_child(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == kLoopsFlag) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return true;
    const int count = std::atoi(argv[2]);
    const auto bound = std::chrono::seconds(std::atoi(argv[3]));
    BusyLoops loops(std::clamp(count, 1, 4096), bound);
    std::this_thread::sleep_for(bound);
    return true;
  }
  if (argc < 2 || std::string_view(argv[1]) != kChildFlag) return false;
  // Ends with the benchmark, also when the benchmark itself is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return true;
  std::fflush(stdout);
  ::_exit(child_main(argc, argv));
}

}  // namespace corvale::bench
