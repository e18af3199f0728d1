// The program on a desktop: --platform linux on a private virtual display (Xvfb) with a private
// D-Bus session and a private sound server, as a clinician runs it. Printed: exec to the main
// window mapped on the display (a few starts, beside the same run's headless start in the start-up
// benchmark), and, once the last start has idled CORVALE_BENCH_IDLE_S seconds (60 by default)
// with its three windows (the main window shown, the two overlays hidden), the proportional set
// size, resident size, processes and threads of the program and every process under it (its web
// processes), the set size also for each kind of process, and how many processes of other
// programs map WebKit then; and the same once more signed in (the sign-in view filled in through
// xdotool's keys, against loopback fakes of the identity provider, the sign-in back end and the
// document service, then the same idle). Each set also as the tree's own memory, every page once
// (bench/tree_memory.h). `corvale_bench --tree-memory PID` prints that figure for any program.
// Skipped when Xvfb or dbus-daemon is not installed; the signed-in set without xdotool.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include "child.h"
#include "fakes/fake_documents.h"
#include "fakes/fake_exchange.h"
#include "fakes/fake_identity.h"
#include "host/bridge_client.h"
#include "pairs.h"
#include "support/pulse_server.h"
#include "tree_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child whose first line on a pipe (its display number, its bus address) is read back.
struct Announcing {
  pid_t pid = 0;
  std::string line;
};

Announcing spawn_announcing(std::vector<std::string> args, int child_fd, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv, envp;
  std::vector<std::string> e = env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  Announcing out;
  if (::posix_spawn(&out.pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) out.pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (out.pid && ::poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') out.line += c;
  ::close(fds[0]);
  return out;
}

// Every live process under `root`, root included.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const auto name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(d.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children[out[i]]) out.push_back(c);
  return out;
}

// A value in kB of /proc/<pid>/smaps_rollup or status ("Pss:", "Rss:", "Threads:").
long proc_value(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// The counter's name for a process of the tree: the program, WebKit's web and network processes,
// the accessibility helper, anything else.
std::string process_kind(pid_t pid, pid_t root) {
  if (pid == root) return "program";
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  if (comm.starts_with("WebKitWebProc")) return "web";
  if (comm.starts_with("WebKitNetwork")) return "network";
  if (comm == "corvale-atspi") return "atspi";
  return "other";
}

// Processes outside `tree` that map WebKit's library.
size_t other_webkit_processes(const std::vector<pid_t>& tree) {
  const std::set<pid_t> ours(tree.begin(), tree.end());
  size_t n = 0;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const auto name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || ours.contains(std::stoi(name))) continue;
    std::ifstream in(d.path() / "maps");
    for (std::string line; std::getline(in, line);)
      if (line.find("libwebkit2gtk") != std::string::npos) {
        ++n;
        break;
      }
  }
  return n;
}

// Waits for a top-level window of process `pid` to be mapped; seconds from `t0`, or none.
std::optional<double> wait_for_mapped_window(Display* display, pid_t pid, Clock::time_point t0,
                                             Clock::duration limit = 60s) {
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const auto owner = [&](Window w) -> pid_t {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    pid_t found = 0;
    if (XGetWindowProperty(display, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
      found = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return found;
  };
  const int fd = ConnectionNumber(display);
  while (Clock::now() - t0 < limit) {
    while (XPending(display)) {
      XEvent ev;
      XNextEvent(display, &ev);
      if (ev.type == MapNotify && owner(ev.xmap.window) == pid)
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  return std::nullopt;
}

}  // namespace

namespace corvale::bench {

// `corvale_bench --tree-memory PID`: the memory of PID and every process under it, as one JSON
// line {"processes", "own_mb", "shared_outside_mb", "pss_mb"}, for a program started by hand.
bool run_tree_memory_tool(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--tree-memory") return false;
  const std::string_view arg(argv[2]);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), pid);
  if (ec != std::errc{} || end != arg.data() + arg.size() || pid <= 0) {
    std::fprintf(stderr, "--tree-memory takes a process id, not \"%s\"\n", argv[2]);
    std::exit(2);
  }
  if (!fs::exists("/proc/" + std::to_string(pid))) {
    std::fprintf(stderr, "no process %d is running\n", static_cast<int>(pid));
    std::exit(1);
  }
  const auto tree = process_tree(pid);
  const auto m = tree_memory(tree);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().c_str());
    std::exit(1);
  }
  std::printf("{\"processes\": %zu, \"own_mb\": %.1f, \"shared_outside_mb\": %.1f, \"pss_mb\": %.1f}\n", tree.size(),
              static_cast<double>(m->own_kib) / 1024.0, static_cast<double>(m->shared_outside_kib) / 1024.0,
              static_cast<double>(m->pss_kib) / 1024.0);
  return true;
}

}  // namespace corvale::bench

namespace {

// The identity provider, sign-in back end and document service of a signed-in main window, on
// loopback, with one clinician's account.
struct SignInFakes {
  corvale::fakes::FakeIdentityProvider idp;
  corvale::fakes::FakeIdentityProvider::Account account{.uid = "bench-clinician",
                                                        .email = "clinician@clinic.test",
                                                        .password = "pw-bench-clinician!",
                                                        .display_name = "Dr Bench"};
  corvale::fakes::FakeExchangeServer exchange{{.custom_token = idp.mint(nlohmann::json{{"uid", account.uid}})}};
  corvale::fakes::FakeDocumentService documents;
  SignInFakes() { idp.add_account(account); }
  nlohmann::json config() const {
    nlohmann::json c = idp.config_overlay();
    c.merge_patch(exchange.config_overlay());
    c.merge_patch(documents.config_overlay());
    return c;
  }
};

// The first line a command prints, run with DISPLAY set (its arguments are ours: numbers and
// fixed words).
std::string first_line_of(const std::string& display, const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(("DISPLAY=" + display + " " + command + " 2>/dev/null").c_str(), "r")) {
    for (int c; (c = std::fgetc(p)) != EOF && c != '\n';) out += static_cast<char>(c);
    ::pclose(p);
  }
  return out;
}

// Signs the program in through its main window's sign-in view as a user would: Tab to the email
// field, the address, Tab, the password, Return; waits for the back end's signed-in user; then
// closes the setup guide that a new account's first sign-in opens (Tab to its close button,
// Return), as a returning clinician never sees it. Answers why it could not, or nothing.
std::string sign_in(pid_t pid, const std::string& display, const fs::path& info,
                    const corvale::fakes::FakeIdentityProvider::Account& account) {
  if (!fs::exists("/usr/bin/xdotool")) return "xdotool is not installed";
  const std::string window = first_line_of(display, "xdotool search --onlyvisible --pid " + std::to_string(pid));
  if (window.empty() || window.find_first_not_of("0123456789") != std::string::npos) return "no visible window";
  // One invocation each: `type` takes every word after it as text.
  for (const std::string& step :
       {"windowfocus --sync " + window, std::string("key --delay 50 Tab"), "type --delay 20 '" + account.email + "'",
        std::string("key --delay 50 Tab"), "type --delay 20 '" + account.password + "'", std::string("key Return")})
    (void)first_line_of(display, "xdotool " + step);
  auto ipc = corvale::host::read_ipc_info(info);
  if (!ipc) return ipc.error().message;
  const corvale::host::BridgeClient client(*ipc);
  for (int i = 0;; ++i) {
    auto user = client.invoke("get_current_user");
    if (user && !user->is_null()) break;
    if (i == 600) return "the back end did not sign in within 60 s";
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(3s);  // the workspace and its guide come up
  (void)first_line_of(display, "xdotool key --delay 50 Tab Return");
  return {};
}

void BM_DesktopStartAndIdleMemory(benchmark::State& state) {
  if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/dbus-daemon")) {
    state.SkipWithError("Xvfb or dbus-daemon is not installed");
    return;
  }
  // A desktop has a sound server: without one the program falls back to PortAudio, whose scan of
  // the ALSA devices loads plugins (and the codecs they link) that a clinician's machine never maps.
  corvale::testing::PulseServer sound;
  if (!sound.wait_ready()) {
    state.SkipWithError("the private PulseAudio server did not start");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("corvale_desktop_bench_" + std::to_string(::getpid()));
  for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  auto xvfb = spawn_announcing(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, 3,
      corvale::bench::environment({}));
  auto bus = spawn_announcing({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3,
                              corvale::bench::environment({}));
  auto cleanup = [&] {
    corvale::bench::stop(bus.pid);
    corvale::bench::stop(xvfb.pid);
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (xvfb.line.empty() || bus.line.empty()) {
    state.SkipWithError("the virtual display or the bus did not start");
    cleanup();
    return;
  }
  const std::string display_name = ":" + xvfb.line;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) {
    state.SkipWithError("cannot open the virtual display");
    cleanup();
    return;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XFlush(display);
  const fs::path info = dir / "ipc.json";
  SignInFakes fakes;
  const auto fakes_account = fakes.account;
  {
    std::ofstream config(dir / "config.json");
    config << fakes.config().dump();
  }
  const auto env = corvale::bench::environment(
      {"CORVALE_CONFIG=" + (dir / "config.json").string(), "DISPLAY=" + display_name,
       "DBUS_SESSION_BUS_ADDRESS=" + bus.line, "HOME=" + (dir / "home").string(),
       "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
       "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
       "TMPDIR=" + (dir / "tmp").string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1",
       "NO_AT_BRIDGE=1"},
      {"WAYLAND_DISPLAY", "CORVALE_LOG"});
  const std::vector<std::string> args = {(corvale::bench::binary_dir() / "corvale").string(), "--platform", "linux",
                                         "--ipc-info", info.string()};
  const char* idle_env = std::getenv("CORVALE_BENCH_IDLE_S");
  const int idle_s = idle_env ? std::atoi(idle_env) : 60;
  constexpr size_t kStarts = 5;
  std::vector<double> mapped_s;
  pid_t last = 0;
  std::string failure;
  for (auto _ : state) {
    for (size_t i = 0; i < kStarts && failure.empty(); ++i) {
      const auto t0 = Clock::now();
      const pid_t pid = corvale::bench::spawn(args, env);
      auto s = pid ? wait_for_mapped_window(display, pid, t0) : std::nullopt;
      if (!s) {
        failure = "the main window was not mapped";
        corvale::bench::stop(pid);
        break;
      }
      mapped_s.push_back(*s);
      if (i + 1 < kStarts) {
        corvale::bench::stop(pid);
      } else {
        last = pid;
      }
    }
  }
  // The figures of the tree as it stands, each counter named with `prefix`.
  auto measure = [&](const std::string& prefix) {
    long pss = 0, rss = 0, threads = 0;
    std::map<std::string, long> pss_by_kind;
    const auto tree = process_tree(last);
    for (pid_t p : tree) {
      const long own = proc_value(p, "smaps_rollup", "Pss:");
      pss += own;
      pss_by_kind[process_kind(p, last)] += own;
      rss += proc_value(p, "smaps_rollup", "Rss:");
      threads += proc_value(p, "status", "Threads:");
    }
    state.counters[prefix + "pss_mb"] = pss / 1024.0;
    for (const auto& [kind, kb] : pss_by_kind) state.counters[prefix + "pss_" + kind + "_mb"] = kb / 1024.0;
    state.counters[prefix + "rss_mb"] = rss / 1024.0;
    // The tree's own pages, each counted once (bench/tree_memory.h): what other programs map
    // beside it does not move this figure, as it moves the proportional one.
    if (auto own = corvale::bench::tree_memory(tree)) {
      state.counters[prefix + "tree_own_mb"] = static_cast<double>(own->own_kib) / 1024.0;
      state.counters[prefix + "tree_shared_outside_mb"] = static_cast<double>(own->shared_outside_kib) / 1024.0;
    } else {
      state.counters[prefix + "tree_own_skipped"] = 1;
      std::fprintf(stderr, "BM_DesktopStartAndIdleMemory: the tree's own memory (%stree_own_mb) not measured: %s\n",
                   prefix.c_str(), own.error().c_str());
    }
    state.counters[prefix + "processes"] = static_cast<double>(tree.size());
    state.counters[prefix + "threads"] = static_cast<double>(threads);
    // Pages shared with WebKit processes of other programs count only in part: a figure taken
    // beside them reads low.
    state.counters[prefix + "other_webkit_processes"] = static_cast<double>(other_webkit_processes(tree));
  };
  if (failure.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    state.counters["exec_to_main_window_mapped_ms"] = corvale::bench::quantile(mapped_s, 0.5) * 1e3;
    state.counters["exec_to_main_window_mapped_q1_ms"] = corvale::bench::quantile(mapped_s, 0.25) * 1e3;
    state.counters["exec_to_main_window_mapped_q3_ms"] = corvale::bench::quantile(mapped_s, 0.75) * 1e3;
    state.counters["starts"] = static_cast<double>(mapped_s.size());
    state.counters["idle_s"] = idle_s;
    measure("idle_");
    // Signed in, as a clinician works: the sign-in view filled in and sent as a user types it
    // (xdotool's keys to the main window), the workspace shown, the same idle, the same figures.
    if (auto why = sign_in(last, display_name, info, fakes_account); why.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(idle_s));
      measure("signed_in_");
    } else {
      state.counters["signed_in_skipped"] = 1;
      std::fprintf(stderr, "BM_DesktopStartAndIdleMemory: not measured signed in: %s\n", why.c_str());
    }
    corvale::bench::stop(last);
  }
  XCloseDisplay(display);
  cleanup();
  if (!failure.empty()) state.SkipWithError(failure.c_str());
}
BENCHMARK(BM_DesktopStartAndIdleMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
