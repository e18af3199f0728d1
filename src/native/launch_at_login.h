#pragma once
// Whether the application is registered to start when the user logs in. The application only
// ever removes such a registration (earlier versions made one); creating one is the
// launch-at-login setting's business. On Linux the registration is an XDG autostart entry;
// the simulated one is a flag that can be told to fail.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::native {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<> disable() = 0;
};

class SimLaunchAtLogin final : public LaunchAtLogin {
 public:
  explicit SimLaunchAtLogin(bool enabled = false) : enabled_(enabled) {}
  Result<bool> is_enabled() override;
  Result<> disable() override;

  bool enabled() const;
  // Questions asked so far (is_enabled and disable alike).
  int calls() const;
  void fail_query(std::optional<std::string> message);
  void fail_disable(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  bool enabled_;
  int calls_ = 0;
  std::optional<std::string> query_error_, disable_error_;
};

// <config home>/autostart/<identifier>.desktop; the config home is $XDG_CONFIG_HOME when
// absolute, else ~/.config.
class XdgLaunchAtLogin final : public LaunchAtLogin {
 public:
  explicit XdgLaunchAtLogin(std::filesystem::path entry) : entry_(std::move(entry)) {}
  static Result<std::filesystem::path> entry_path(std::string_view identifier);
  Result<bool> is_enabled() override;
  Result<> disable() override;

 private:
  std::filesystem::path entry_;
};

// The app's facility: the registered one, else the platform's, registered on first use.
Result<std::shared_ptr<LaunchAtLogin>> launch_at_login(host::App& app);

}  // namespace corvale::native
