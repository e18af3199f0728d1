#include "native/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"

extern char** environ;

namespace corvale::native {

Result<> SimLauncher::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return fail(failure_);
  records_.push_back({"url", url, {}});
  return {};
}

Result<> SimLauncher::spawn(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return fail(failure_);
  records_.push_back({"process", "", argv});
  return {};
}

std::vector<LaunchRecord> SimLauncher::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void SimLauncher::fail_with(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

Result<> LinuxLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to start");
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("Failed to start {}: {}", argv[0], std::strerror(rc));
  // Reap the child when it ends; the waiter holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

Result<> LinuxLauncher::open_url(const std::string& url) { return spawn({"xdg-open", url}); }

nlohmann::json records_to_json(const std::vector<LaunchRecord>& records) {
  auto out = nlohmann::json::array();
  for (const auto& r : records) {
    if (r.kind == "url")
      out.push_back({{"kind", "url"}, {"what", r.url}});
    else
      out.push_back({{"kind", "process"}, {"what", r.argv}});
  }
  return out;
}

void install_launcher(host::App& app) {
  if (app.platform() == host::Platform::Sim) {
    auto sim = std::make_shared<SimLauncher>();
    app.manage<Launcher>(sim);
    app.manage<SimLauncher>(sim);
    app.sim_verbs().add("opened", [](host::App& a, const nlohmann::json&) -> Result<nlohmann::json> {
      auto s = a.try_state<SimLauncher>();
      if (!s) return fail("The simulated launcher is not installed");
      return records_to_json(s->records());
    });
  } else {
    app.manage<Launcher>(std::make_shared<LinuxLauncher>());
  }
}

namespace {
class OpenerPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  Result<Outcome> setup(host::App& app) override {
    install_launcher(app);
    return Outcome::Continue;
  }
};
}  // namespace

std::unique_ptr<host::Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace corvale::native
