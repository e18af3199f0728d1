/*
 * Answers launch-service calls from scripted state, on a clock that moves only when run_loop_step
 * is called. The setters script copies, alert answers and failures; the calls under test record
 * what they were asked, and the getters return copies of those records. A quit request arms a
 * countdown in terminate, run_loop_step counts it down, and has_terminated reads the outcome. One
 * mutex guards all this state, and it is released before move, run or home goes on to the real
 * implementation.
 */
#include <unistd.h>

#include "native/launch_services.h"

namespace corvale::native {

void SimLaunchServices::add_running(Copy copy) {
  std::lock_guard l(mu_);
  copies_.push_back(State{std::move(copy)});
}
void SimLaunchServices::answer_alerts(std::vector<bool> answers) {
  std::lock_guard l(mu_);
  answers_.assign(answers.begin(), answers.end());
}
void SimLaunchServices::set_system_applications(std::filesystem::path folder) {
  std::lock_guard l(mu_);
  system_applications_ = std::move(folder);
}
void SimLaunchServices::set_home(std::filesystem::path home) {
  std::lock_guard l(mu_);
  home_ = std::move(home);
}
void SimLaunchServices::fail_copy_tool_start(bool fail) {
  std::lock_guard l(mu_);
  fail_copy_start_ = fail;
}
void SimLaunchServices::set_copy_status(std::optional<int> status) {
  std::lock_guard l(mu_);
  copy_status_ = status;
}
void SimLaunchServices::fail_spawn(bool fail) {
  std::lock_guard l(mu_);
  fail_spawn_ = fail;
}

void SimLaunchServices::fail_move_to(std::filesystem::path target) {
  std::lock_guard l(mu_);
  failing_move_ = std::move(target);
}

std::error_code SimLaunchServices::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    std::lock_guard l(mu_);
    // The failure fires once: the first move to exactly this path is refused and clears the
    // script, so a retry or a move back goes through.
    if (!failing_move_.empty() && to == failing_move_) {
      failing_move_.clear();
      return std::make_error_code(std::errc::permission_denied);
    }
  }
  return LaunchServices::move(from, to);
}

std::vector<Alert> SimLaunchServices::alerts() const {
  std::lock_guard l(mu_);
  return alerts_;
}
std::vector<int32_t> SimLaunchServices::activated() const {
  std::lock_guard l(mu_);
  return activated_;
}
std::vector<int32_t> SimLaunchServices::quit_requests() const {
  std::lock_guard l(mu_);
  return quit_requests_;
}
std::vector<std::filesystem::path> SimLaunchServices::registered() const {
  std::lock_guard l(mu_);
  return registered_;
}
std::vector<std::vector<std::string>> SimLaunchServices::spawned() const {
  std::lock_guard l(mu_);
  return spawned_;
}
std::chrono::milliseconds SimLaunchServices::waited() const {
  std::lock_guard l(mu_);
  return waited_;
}

void SimLaunchServices::set_platform(host::Platform platform) {
  std::lock_guard l(mu_);
  platform_ = platform;
}
host::Platform SimLaunchServices::platform() const {
  std::lock_guard l(mu_);
  return platform_;
}

int32_t SimLaunchServices::own_pid() const { return static_cast<int32_t>(::getpid()); }

// The bundle identifier is ignored: every scripted copy is listed, and those that have ended stay
// in the list with their terminated flag set.
std::vector<RunningApplication> SimLaunchServices::running_applications(const std::string&) {
  std::lock_guard l(mu_);
  std::vector<RunningApplication> out;
  for (const auto& s : copies_) out.push_back({s.copy.pid, s.copy.bundle, s.copy.launch_date, s.terminated});
  return out;
}

bool SimLaunchServices::activate(int32_t pid) {
  std::lock_guard l(mu_);
  activated_.push_back(pid);
  return true;
}

bool SimLaunchServices::terminate(int32_t pid) {
  std::lock_guard l(mu_);
  // Recorded before the lookup, so refused requests and unknown pids show up in quit_requests too.
  quit_requests_.push_back(pid);
  for (auto& s : copies_) {
    if (s.copy.pid != pid) continue;
    // A refusing copy is never marked as asked, so no number of steps will end it.
    if (s.copy.on_quit == QuitBehaviour::Refuses) return false;
    s.asked = true;
    // A repeated request starts the countdown again from the full number of steps.
    s.steps_left = s.copy.steps_to_quit;
    // With no steps to wait, the copy ends inside this call and the caller needs no run_loop_step.
    if (s.copy.on_quit == QuitBehaviour::Quits && s.steps_left <= 0) s.terminated = true;
    return true;
  }
  return false;
}

bool SimLaunchServices::has_terminated(int32_t pid) {
  std::lock_guard l(mu_);
  for (const auto& s : copies_)
    if (s.copy.pid == pid) return s.terminated;
  // An unknown pid counts as ended, so a caller waiting for it does not wait until its timeout.
  return true;
}

void SimLaunchServices::run_loop_step(std::chrono::milliseconds step) {
  std::lock_guard l(mu_);
  // Time is only added up, never slept, so long timeouts pass at once.
  waited_ += step;
  // With steps_to_quit at 2, the first step leaves 1 and the second reaches 0 and ends the copy. A
  // copy that accepted the request but whose behaviour is not Quits never ends.
  for (auto& s : copies_)
    if (s.asked && s.copy.on_quit == QuitBehaviour::Quits && !s.terminated && --s.steps_left <= 0) s.terminated = true;
}

std::chrono::steady_clock::time_point SimLaunchServices::now() {
  std::lock_guard l(mu_);
  // Built from the same total that run_loop_step advances, so a deadline taken from now() is
  // reached only by stepping.
  return std::chrono::steady_clock::time_point{} + waited_;
}

bool SimLaunchServices::show_alert(const Alert& alert) {
  std::lock_guard l(mu_);
  alerts_.push_back(alert);
  if (answers_.empty()) return false;  // nobody scripted an answer: "Quit"
  // Answers are used up in order, one for each alert.
  bool first = answers_.front();
  answers_.pop_front();
  return first;
}

void SimLaunchServices::register_bundle(const std::filesystem::path& bundle) {
  std::lock_guard l(mu_);
  registered_.push_back(bundle);
}

Result<> SimLaunchServices::spawn(const std::vector<std::string>& argv) {
  std::lock_guard l(mu_);
  // A simulated failure returns before recording, so spawned() lists only the starts that
  // succeeded.
  if (fail_spawn_) return fail("Failed to start {}: simulated failure", argv.empty() ? "" : argv[0]);
  spawned_.push_back(argv);
  return {};
}

Result<int> SimLaunchServices::run(const std::vector<std::string>& argv) {
  std::optional<int> status;
  {
    std::lock_guard l(mu_);
    if (fail_copy_start_) return fail("Failed to start {}: simulated failure", argv.empty() ? "" : argv[0]);
    status = copy_status_;
  }
  // The program really runs, without the lock, so other calls are not held up meanwhile. A
  // scripted status replaces only the result of a run that worked; a real failure is passed on
  // unchanged.
  auto ran = run_program(argv);
  if (!ran || !status) return ran;
  return *status;
}

std::filesystem::path SimLaunchServices::system_applications() const {
  std::lock_guard l(mu_);
  return system_applications_.value_or("/Applications");
}

std::optional<std::filesystem::path> SimLaunchServices::home() const {
  {
    std::lock_guard l(mu_);
    if (home_) return home_;
  }
  return LaunchServices::home();
}

}  // namespace corvale::native
