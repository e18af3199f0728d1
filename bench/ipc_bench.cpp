// The bridge's round trip over one kept-alive connection: the real program (started as a child on
// the simulated platform) answering get_app_dir_path and get_settings, against minimal Beast
// servers of the same shape (HTTP/1.1 on loopback, one io thread, a small JSON answer), each in a
// process of its own started as the program is: a bare one answering on its io thread, and the one-hop
// floor whose answer is built on a second thread, as direct commands are. The same client,
// written on bare sockets, times each pair in alternating rounds; each server's CPU per call is
// measured over a run of its own. The floor is timed once more inside this process, where
// switching between the client and the server costs less than between two processes (much less
// under a hypervisor that switches page tables itself): the program never has that advantage.
// Then the program and the floor once more with busy loops on every CPU beside them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cpu_time.h"
#include "host/bridge_client.h"
#include "loopback_client.h"
#include "pairs.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using corvale::bench::Client;

constexpr std::string_view kServerFlag = "--ipc-reference-server";
constexpr int kReadyFd = 3;

std::filesystem::path binary_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path();
}

// The references: Beast on one io thread, answering every POST with a fixed small JSON body,
// either on that thread (the bare server) or, as the bridge does for a direct command, with one
// hop: a second "main" thread, woken through a condition variable, builds the answer and hands it
// back to the io thread, which writes it. The second is the floor of that shape: its one wake is
// the threading design's, not ours. Written with completion handlers, the cheapest Asio form.
class MinimalServer {
 public:
  explicit MinimalServer(bool main_thread_hop)
      : hop_(main_thread_hop), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] {
      tids_[0] = ::gettid();
      io_.run();
    });
    if (hop_)
      main_ = std::thread([this] {
        tids_[1] = ::gettid();
        run_main();
      });
  }
  ~MinimalServer() {
    io_.stop();
    thread_.join();
    if (hop_) {
      {
        std::lock_guard l(mu_);
        stopping_ = true;
      }
      cv_.notify_one();
      main_.join();
    }
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Nanoseconds on a CPU of the server's own threads so far.
  uint64_t cpu_ns() const {
    uint64_t sum = 0;
    for (pid_t tid : tids_)
      if (tid > 0) sum += corvale::bench::thread_cpu_ns(::getpid(), tid);
    return sum;
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    MinimalServer& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    Session(MinimalServer& s, tcp::socket socket) : server(s), stream(std::move(socket)) {}

    void read() {
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        if (!self->server.hop_) {
          self->res = answer(self->req);
          self->write();
          return;
        }
        self->server.post_main([self] {
          self->res = answer(self->req);
          asio::post(self->stream.get_executor(), [self] { self->write(); });
        });
      });
    }
    void write() {
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->read();
      });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(*this, std::move(socket))->read();
      accept();
    });
  }
  static http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = R"({"ok":"/tmp/data/com.corvale.app"})";
    res.prepare_payload();
    return res;
  }
  void post_main(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void run_main() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  bool hop_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_, main_;
  std::array<std::atomic<pid_t>, 2> tids_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

// A reference server in a child process that does nothing else. The child is this benchmark
// started afresh in its server mode, as the program is started: a forked child kept the whole
// address space of the benchmark (hundreds of megabytes mapped), and every switch to it paid for
// those page tables, which put the "floor" above the program itself.
class ServerProcess {
 public:
  explicit ServerProcess(bool main_thread_hop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReadyFd);  // dup2 clears close-on-exec
    std::string self = (binary_dir() / "corvale_bench").string();
    std::string mode = main_thread_hop ? "hop" : "bare";
    std::string flag = std::string(kServerFlag);
    char* argv[] = {self.data(), flag.data(), mode.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }
  uint64_t cpu_ns() const { return pid_ > 0 ? corvale::bench::process_cpu_ns(pid_) : 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

namespace corvale::bench {

// The server mode: `corvale_bench --ipc-reference-server hop|bare` serves until it is killed and
// writes its port to descriptor 3 once it listens.
bool run_ipc_reference_server(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kServerFlag) return false;
  // Ends with the benchmark, also when the benchmark itself is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return true;
  MinimalServer server(std::string_view(argv[2]) == "hop");
  const uint16_t port = server.port();
  (void)!::write(kReadyFd, &port, sizeof port);
  ::close(kReadyFd);
  for (;;) ::pause();
}

}  // namespace corvale::bench

namespace {

// The program on the simulated platform with a private data folder; stopped with SIGTERM.
class Program {
 public:
  Program() {
    dir_ = fs::temp_directory_path() / ("corvale_ipc_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "data");
    info_ = dir_ / "ipc.json";
    const std::string bin = (binary_dir() / "corvale").string();
    std::vector<std::string> args = {bin, "--headless", "--platform", "sim", "--ipc-info", info_.string()};
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_ / "data").string(), "TMPDIR=" + dir_.string(),
                                    "HOME=" + dir_.string()};
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("TMPDIR=") && !v.starts_with("HOME=") &&
          !v.starts_with("CORVALE_LOG="))
        env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    for (int i = 0; pid_ && i < 3000 && !fs::exists(info_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the file is written whole by rename
  }
  ~Program() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  corvale::Result<corvale::host::IpcInfo> info() const { return corvale::host::read_ipc_info(info_); }
  uint64_t cpu_ns() const { return pid_ ? corvale::bench::process_cpu_ns(pid_) : 0; }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_, info_;
  pid_t pid_ = 0;
};

void BM_IpcRoundTrip(benchmark::State& state) {
  Program program;
  auto info = program.info();
  if (!info) {
    state.SkipWithError(("the program did not start: " + info.error().message).c_str());
    return;
  }
  ServerProcess bare(false), hopping(true), hopping_control(true);
  MinimalServer hopping_here(true);
  Client ours(info->port, info->token), bare_client(bare.port(), info->token), hop_client(hopping.port(), info->token),
      control_client(hopping_control.port(), info->token), hop_here_client(hopping_here.port(), info->token);
  if (!ours.ok() || !bare_client.ok() || !hop_client.ok() || !control_client.ok() || !hop_here_client.ok()) {
    state.SkipWithError("could not connect");
    return;
  }
  const std::string dir_call = R"({"cmd":"get_app_dir_path","args":{},"label":"main"})";
  const std::string settings_call = R"({"cmd":"get_settings","args":{},"label":"main"})";
  if (ours.post(dir_call).find("\"ok\"") == std::string::npos ||
      ours.post(settings_call).find("\"ok\"") == std::string::npos) {
    state.SkipWithError("the program refused the calls");
    return;
  }
  constexpr size_t kPerSide = 50;  // requests per side in one round
  auto many = [](Client& c, const std::string& body) {
    return [&c, &body] {
      for (size_t i = 0; i < kPerSide; ++i) benchmark::DoNotOptimize(c.post(body));
    };
  };
  constexpr size_t kLoadedPerSide = 10;
  auto few = [](Client& c, const std::string& body) {
    return [&c, &body] {
      for (size_t i = 0; i < kLoadedPerSide; ++i) benchmark::DoNotOptimize(c.post(body));
    };
  };
  auto dir = many(ours, dir_call);
  auto settings = many(ours, settings_call);
  auto bare_side = many(bare_client, dir_call);
  auto hop_side = many(hop_client, dir_call);
  auto hop_here_side = many(hop_here_client, dir_call);
  for (int warm = 0; warm < 3; ++warm) dir(), settings(), bare_side(), hop_side(), hop_here_side();
  constexpr size_t kRounds = 41;
  corvale::bench::Pairs bare_pairs, hop_pairs, hop_here_pairs, settings_pairs;
  for (auto _ : state) {
    bare_pairs = corvale::bench::run_pairs(kRounds, dir, bare_side);
    hop_pairs = corvale::bench::run_pairs(kRounds, dir, hop_side);
    hop_here_pairs = corvale::bench::run_pairs(kRounds, dir, hop_here_side);
    settings_pairs = corvale::bench::run_pairs(kRounds, settings, dir);
  }
  // CPU per call of each server's own threads (the client's are not counted), over a run of its own.
  constexpr size_t kCpuCalls = 2000;
  auto cpu_us = [&](auto cpu, Client& c, const std::string& body) {
    const uint64_t before = cpu();
    for (size_t i = 0; i < kCpuCalls; ++i) benchmark::DoNotOptimize(c.post(body));
    return static_cast<double>(cpu() - before) / kCpuCalls / 1e3;
  };
  auto program_cpu = [&] { return program.cpu_ns(); };
  state.counters["cpu_bare_us"] = cpu_us([&] { return bare.cpu_ns(); }, bare_client, dir_call);
  state.counters["cpu_one_hop_us"] = cpu_us([&] { return hopping.cpu_ns(); }, hop_client, dir_call);
  state.counters["cpu_one_hop_in_bench_process_us"] =
      cpu_us([&] { return hopping_here.cpu_ns(); }, hop_here_client, dir_call);
  state.counters["cpu_app_dir_us"] = cpu_us(program_cpu, ours, dir_call);
  state.counters["cpu_settings_us"] = cpu_us(program_cpu, ours, settings_call);
  // Times a server's threads were put on a CPU per call on the quiet machine: the floor's shape
  // costs three (the io thread for the request, the main thread, the io thread for the answer).
  auto wakes = [&](pid_t pid, Client& c) {
    const auto before = corvale::bench::process_sched(pid);
    for (size_t i = 0; i < kCpuCalls; ++i) benchmark::DoNotOptimize(c.post(dir_call));
    return static_cast<double>(corvale::bench::process_sched(pid).slices - before.slices) / kCpuCalls;
  };
  state.counters["app_dir_wakes_per_call"] = wakes(program.pid(), ours);
  state.counters["one_hop_wakes_per_call"] = wakes(hopping.pid(), hop_client);

  // The same pairs with every CPU this process may use kept busy beside them, as a clinician's
  // browser, call and record keep them: each wake of a thread then waits for a CPU, so a design
  // with more wakes per call than the floor's falls behind it. The scheduler's account says how
  // many times the threads of each server were put on a CPU per call, and how long they waited.
  corvale::bench::Pairs loaded_pairs, loaded_control;
  {
    cpu_set_t cpus;
    const unsigned busy = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                                          : std::thread::hardware_concurrency();
    std::atomic<bool> spinning{true};
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < busy; ++i)
      loops.emplace_back([&spinning] {
        uint64_t x = 1;
        while (spinning.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(x = x * 6364136223846793005ull + 1);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto ours_before = corvale::bench::process_sched(program.pid()),
               floor_before = corvale::bench::process_sched(hopping_control.pid());
    // Short alternating rounds, many of them, taking turns in blocks with an A/A control (a
    // second floor against the first), whose ratio shows what the placement of the threads beside
    // the loops does alone: it changes over a run, and both comparisons see the same changes.
    constexpr size_t kBlocks = 30, kPairsPerBlock = 10;
    auto ours_side = few(ours, dir_call), floor_side = few(hop_client, dir_call),
         control_side = few(control_client, dir_call);
    for (size_t block = 0; block < kBlocks; ++block) {
      corvale::bench::append(loaded_pairs, corvale::bench::run_pairs(kPairsPerBlock, ours_side, floor_side));
      corvale::bench::append(loaded_control, corvale::bench::run_pairs(kPairsPerBlock, control_side, floor_side));
    }
    const auto ours_after = corvale::bench::process_sched(program.pid()),
               floor_after = corvale::bench::process_sched(hopping_control.pid());
    spinning = false;
    for (auto& t : loops) t.join();
    const double calls = static_cast<double>(loaded_pairs.ratios.size() * kLoadedPerSide);
    state.counters["loaded_busy_loops"] = busy;
    state.counters["loaded_app_dir_wakes_per_call"] =
        static_cast<double>(ours_after.slices - ours_before.slices) / calls;
    state.counters["loaded_one_hop_wakes_per_call"] =
        static_cast<double>(floor_after.slices - floor_before.slices) / calls;
    state.counters["loaded_app_dir_wait_us_per_call"] =
        static_cast<double>(ours_after.wait_ns - ours_before.wait_ns) / calls / 1e3;
    state.counters["loaded_one_hop_wait_us_per_call"] =
        static_cast<double>(floor_after.wait_ns - floor_before.wait_ns) / calls / 1e3;
  }

  const auto us = [](const std::vector<double>& v) { return corvale::bench::spread(v).median / kPerSide * 1e6; };
  const auto loaded_us = [](const std::vector<double>& v) {
    return corvale::bench::spread(v).median / kLoadedPerSide * 1e6;
  };
  state.counters["loaded_app_dir_us"] = loaded_us(loaded_pairs.candidate_s);
  state.counters["loaded_one_hop_us"] = loaded_us(loaded_pairs.reference_s);
  state.counters["bare_us"] = us(bare_pairs.reference_s);
  state.counters["one_hop_us"] = us(hop_pairs.reference_s);
  state.counters["one_hop_in_bench_process_us"] = us(hop_here_pairs.reference_s);
  state.counters["app_dir_us"] = us(hop_pairs.candidate_s);
  state.counters["settings_us"] = us(settings_pairs.candidate_s);
  const auto put = [&](const std::string& name, const corvale::bench::Pairs& p) {
    const auto s = corvale::bench::spread(p.ratios);
    state.counters[name + "_ratio"] = s.median;
    state.counters[name + "_ratio_q1"] = s.q1;
    state.counters[name + "_ratio_q3"] = s.q3;
  };
  put("app_dir_to_bare", bare_pairs);
  put("app_dir_to_one_hop", hop_pairs);
  put("app_dir_to_one_hop_in_bench_process", hop_here_pairs);
  put("settings_to_app_dir", settings_pairs);
  put("loaded_app_dir_to_one_hop", loaded_pairs);
  put("loaded_aa_control", loaded_control);
  state.counters["rounds"] = static_cast<double>(kRounds);
  state.counters["calls_per_round"] = static_cast<double>(kPerSide);
}
BENCHMARK(BM_IpcRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
