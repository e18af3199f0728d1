#include "native/launch_at_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/app.h"

namespace corvale::native {

Result<bool> SimLaunchAtLogin::is_enabled() {
  std::lock_guard l(mu_);
  ++calls_;
  if (query_error_) return fail(*query_error_);
  return enabled_;
}

Result<> SimLaunchAtLogin::disable() {
  std::lock_guard l(mu_);
  ++calls_;
  if (disable_error_) return fail(*disable_error_);
  enabled_ = false;
  return {};
}

bool SimLaunchAtLogin::enabled() const {
  std::lock_guard l(mu_);
  return enabled_;
}
int SimLaunchAtLogin::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
void SimLaunchAtLogin::fail_query(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  query_error_ = std::move(message);
}
void SimLaunchAtLogin::fail_disable(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  disable_error_ = std::move(message);
}

Result<std::filesystem::path> XdgLaunchAtLogin::entry_path(std::string_view identifier) {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else if (home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail("Could not resolve the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

Result<bool> XdgLaunchAtLogin::is_enabled() {
  struct stat st{};
  if (::lstat(entry_.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail("Cannot inspect {}: {}", entry_.string(), std::strerror(errno));
}

Result<> XdgLaunchAtLogin::disable() {
  // unlink removes a symbolic link itself, never what it points to.
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return {};
  return fail("Cannot remove {}: {}", entry_.string(), std::strerror(errno));
}

Result<std::shared_ptr<LaunchAtLogin>> launch_at_login(host::App& app) {
  if (auto held = app.try_state<LaunchAtLogin>()) return held;
  std::shared_ptr<LaunchAtLogin> made;
  if (app.platform() == host::Platform::Sim) {
    made = std::make_shared<SimLaunchAtLogin>();
  } else {
    auto path = XdgLaunchAtLogin::entry_path(app.context().identifier);
    if (!path) return std::unexpected(path.error());
    made = std::make_shared<XdgLaunchAtLogin>(*path);
  }
  app.manage(made);
  return app.try_state<LaunchAtLogin>();
}

}  // namespace corvale::native
