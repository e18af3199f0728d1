#pragma once
// What the launch check needs of the platform before any event loop exists: the running copies
// of an application, asking one to quit, the run loop's wait, alerts, Launch Services
// registration, and starting helper programs.
//
// Owner: process-wide; start-up installs the implementation of its platform
// (install_launch_services) before the launch check runs on the main thread. Calls are plain
// and blocking; nothing here calls back.
//
// Simulated platform: tests script the running copies (each quits at a request, refuses it, or
// never quits), the answers to alerts (an unscripted alert answers "Quit") and where the system
// Applications folder is; alerts, activations, registrations and started programs are recorded.
// Time moves only by run_loop_step, so the 15 s wait costs nothing. The copy tool really runs.
// Tests may make it play the Linux platform (its texts and scripts).
// Linux: running copies are the processes whose executable lies in a bundle with that identifier
// (/proc), a quit request is SIGTERM, an alert is the desktop's dialog (the AlertDialog given at
// construction: a GTK dialog, native/desktop/launch_alert.h) and, without a display to show it on, is
// written to standard error and answered "Quit".
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "util/result.h"

namespace corvale::native {

struct RunningApplication {
  int32_t pid = 0;
  std::filesystem::path bundle;  // its bundle's path
  std::optional<std::filesystem::file_time_type> launch_date;
  bool terminated = false;
};

struct Alert {
  std::string title, text, button;
  bool operator==(const Alert&) const = default;
};

// Shows an alert and answers true for its first button, false for "Quit" (or a dialog closed
// otherwise); none when no dialog can be shown (no display).
using AlertDialog = std::function<std::optional<bool>(const Alert&)>;

class LaunchServices {
 public:
  virtual ~LaunchServices() = default;
  // Whose texts the alerts use and which relaunch script runs.
  virtual host::Platform platform() const = 0;
  virtual int32_t own_pid() const = 0;
  // In the order the system lists them, this process included when it has that identifier.
  virtual std::vector<RunningApplication> running_applications(const std::string& bundle_id) = 0;
  virtual bool activate(int32_t pid) = 0;
  // False when the request was refused.
  virtual bool terminate(int32_t pid) = 0;
  virtual bool has_terminated(int32_t pid) = 0;
  // Runs the current run loop for one step.
  virtual void run_loop_step(std::chrono::milliseconds step) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Makes the app a regular one, brings it forward and runs the alert; true for the first button
  // (the second is "Quit").
  virtual bool show_alert(const Alert& alert) = 0;
  virtual void register_bundle(const std::filesystem::path& bundle) = 0;
  // Starts a program with its standard streams on /dev/null and does not wait.
  virtual Result<> spawn(const std::vector<std::string>& argv) = 0;
  // Runs a program to its end: its exit status; fails when it cannot be started.
  virtual Result<int> run(const std::vector<std::string>& argv) = 0;
  virtual std::filesystem::path system_applications() const { return "/Applications"; }
  // The user's home folder ($HOME); none when unknown.
  virtual std::optional<std::filesystem::path> home() const;
  virtual bool is_writable(const std::filesystem::path& folder) const;
  // Moves a file or folder; across file systems by copy and removal. The error when it failed.
  virtual std::error_code move(const std::filesystem::path& from, const std::filesystem::path& to);
};

class SimLaunchServices final : public LaunchServices {
 public:
  enum class QuitBehaviour { Quits, Refuses, NeverQuits };
  struct Copy {
    int32_t pid = 0;
    std::filesystem::path bundle = {};
    std::optional<std::filesystem::file_time_type> launch_date = {};
    QuitBehaviour on_quit = QuitBehaviour::Quits;
    int steps_to_quit = 3;  // run-loop steps between the request and the end
  };

  void add_running(Copy copy);
  // Answers of the next alerts in order: true for the first button; then "Quit".
  void answer_alerts(std::vector<bool> answers);
  void set_system_applications(std::filesystem::path folder);
  void set_home(std::filesystem::path home);
  void fail_copy_tool_start(bool fail);
  void set_copy_status(std::optional<int> status);  // none: the tool's own status
  void fail_spawn(bool fail);
  // Makes the next move to this path fail.
  void fail_move_to(std::filesystem::path target);
  void set_platform(host::Platform platform);

  std::vector<Alert> alerts() const;
  std::vector<int32_t> activated() const;
  std::vector<int32_t> quit_requests() const;
  std::vector<std::filesystem::path> registered() const;
  std::vector<std::vector<std::string>> spawned() const;
  std::chrono::milliseconds waited() const;

  host::Platform platform() const override;
  int32_t own_pid() const override;
  std::vector<RunningApplication> running_applications(const std::string& bundle_id) override;
  bool activate(int32_t pid) override;
  bool terminate(int32_t pid) override;
  bool has_terminated(int32_t pid) override;
  void run_loop_step(std::chrono::milliseconds step) override;
  std::chrono::steady_clock::time_point now() override;
  bool show_alert(const Alert& alert) override;
  void register_bundle(const std::filesystem::path& bundle) override;
  Result<> spawn(const std::vector<std::string>& argv) override;
  Result<int> run(const std::vector<std::string>& argv) override;
  std::filesystem::path system_applications() const override;
  std::optional<std::filesystem::path> home() const override;
  std::error_code move(const std::filesystem::path& from, const std::filesystem::path& to) override;

 private:
  struct State {
    Copy copy;
    bool asked = false;
    int steps_left = 0;
    bool terminated = false;
  };
  mutable std::mutex mu_;
  std::vector<State> copies_;
  std::deque<bool> answers_;
  std::optional<std::filesystem::path> system_applications_, home_;
  bool fail_copy_start_ = false, fail_spawn_ = false;
  std::optional<int> copy_status_;
  std::filesystem::path failing_move_;
  std::vector<Alert> alerts_;
  std::vector<int32_t> activated_, quit_requests_;
  std::vector<std::filesystem::path> registered_;
  std::vector<std::vector<std::string>> spawned_;
  std::chrono::milliseconds waited_{0};
  host::Platform platform_ = host::Platform::Sim;
};

class LinuxLaunchServices final : public LaunchServices {
 public:
  explicit LinuxLaunchServices(AlertDialog dialog = {}) : dialog_(std::move(dialog)) {}
  host::Platform platform() const override { return host::Platform::Linux; }
  int32_t own_pid() const override;
  std::vector<RunningApplication> running_applications(const std::string& bundle_id) override;
  bool activate(int32_t pid) override;
  bool terminate(int32_t pid) override;
  bool has_terminated(int32_t pid) override;
  void run_loop_step(std::chrono::milliseconds step) override;
  std::chrono::steady_clock::time_point now() override;
  bool show_alert(const Alert& alert) override;
  void register_bundle(const std::filesystem::path& bundle) override;
  Result<> spawn(const std::vector<std::string>& argv) override;
  Result<int> run(const std::vector<std::string>& argv) override;

 private:
  AlertDialog dialog_;
};

// Runs a program to its end with an argument vector (no shell).
Result<int> run_program(const std::vector<std::string>& argv);

LaunchServices& launch_services();
// Replaces the installed implementation (start-up, by platform); null: a fresh simulated one.
void install_launch_services(std::shared_ptr<LaunchServices> services);

}  // namespace corvale::native
