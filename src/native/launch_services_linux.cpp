/*
 * Finds the running copies of a bundle by walking /proc and asks them to quit with a signal. Each
 * process's exe link is mapped to a bundle and the identifier in its info compared, then start
 * time and liveness are added. The listing and has_terminated share one liveness test, so they
 * agree on what counts as ended. Nothing is cached: each listing reads the process table afresh.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "native/bundle_info.h"
#include "native/launch_services.h"
#include "native/launcher.h"

namespace corvale::native {
namespace {

// When the process started: its start in clock ticks after boot (/proc/<pid>/stat, field 22)
// plus the boot time (/proc/stat, btime).
std::optional<std::filesystem::file_time_type> started_at(int32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')', so only the last ')'
  // reliably ends it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // The text after ") " begins at field 3, so counting starts there instead of at 1.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) ticks = std::stoull(field);
  std::ifstream sys("/proc/stat");
  long long btime = -1;
  for (std::string l; std::getline(sys, l);)
    if (l.rfind("btime ", 0) == 0) btime = std::stoll(l.substr(6));
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime < 0 || hz <= 0) return std::nullopt;
  // Multiplying before dividing keeps the part below a second: at 100 ticks a second, 12345 ticks
  // become 123450 ms, not 123000.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(btime)) +
              std::chrono::milliseconds(static_cast<long long>(ticks * 1000 / static_cast<unsigned long long>(hz)));
  return std::chrono::file_clock::from_sys(when);
}

bool alive(int32_t pid) {
  // Signal 0 delivers nothing and only tests the pid. EPERM means the process exists but may not
  // be signalled by us, so it counts as alive.
  if (::kill(pid, 0) != 0) return errno == EPERM;
  // A zombie has ended even though its entry is still there.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

int32_t LinuxLaunchServices::own_pid() const { return static_cast<int32_t>(::getpid()); }

std::vector<RunningApplication> LinuxLaunchServices::running_applications(const std::string& bundle_id) {
  std::vector<RunningApplication> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // The link cannot be read for kernel threads, for many processes of other users, or once the
    // process has gone; these are skipped without failing the listing.
    if (link_ec) continue;
    auto bundle = bundle_of_executable(exe);
    if (!bundle) continue;
    auto info = read_bundle_info(*bundle);
    if (!info || info->identifier != bundle_id) continue;
    const auto pid = static_cast<int32_t>(std::stol(name));
    out.push_back({pid, *bundle, started_at(pid), !alive(pid)});
  }
  return out;
}

bool LinuxLaunchServices::activate(int32_t) { return true; }
// True means only that the signal was sent; poll has_terminated to learn whether the process
// ended.
bool LinuxLaunchServices::terminate(int32_t pid) { return ::kill(pid, SIGTERM) == 0; }
bool LinuxLaunchServices::has_terminated(int32_t pid) { return !alive(pid); }
void LinuxLaunchServices::run_loop_step(std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }
std::chrono::steady_clock::time_point LinuxLaunchServices::now() { return std::chrono::steady_clock::now(); }

bool LinuxLaunchServices::show_alert(const Alert& alert) {
  if (dialog_) {
    // A dialog that gives no answer falls through to the text on stderr, which answers false,
    // meaning Quit.
    if (auto answer = dialog_(alert)) return *answer;
  }
  std::fprintf(stderr, "%s\n%s\n[%s] [Quit] -> Quit\n", alert.title.c_str(), alert.text.c_str(), alert.button.c_str());
  return false;
}

void LinuxLaunchServices::register_bundle(const std::filesystem::path&) {}

Result<> LinuxLaunchServices::spawn(const std::vector<std::string>& argv) { return LinuxLauncher{}.spawn(argv); }
Result<int> LinuxLaunchServices::run(const std::vector<std::string>& argv) { return run_program(argv); }

}  // namespace corvale::native
