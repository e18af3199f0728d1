#pragma once
// Opening URLs in the desktop's browser and starting helper programs. The simulated launcher only
// records what it was asked (the `opened` sim verb shows it); the Linux one runs `xdg-open` and
// spawns programs with an argument vector, never through a shell.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/platform.h"
#include "util/result.h"

namespace corvale::host {
class App;
class Plugin;
}  // namespace corvale::host

namespace corvale::native {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Hands the URL to the desktop's opener and does not wait for it.
  virtual Result<> open_url(const std::string& url) = 0;
  // The same, and tells whether the opener took it: an opener that cannot start, or ends within
  // `grace` with a failure (it found no browser, or the desktop's own opener failed), is the error;
  // one still running then (it may keep a browser it started) counts as opened. Blocks up to
  // `grace`, asking `keep_waiting` at every step: call it from a task thread, never the main one.
  virtual Result<> open_url_confirmed(const std::string& url, std::chrono::milliseconds grace,
                                      const std::function<bool()>& keep_waiting);
  // Starts a program and does not wait for it; argv[0] is looked up on PATH.
  virtual Result<> spawn(const std::vector<std::string>& argv) = 0;
};

struct LaunchRecord {
  std::string kind;               // "url" or "process"
  std::string url;                // kind "url"
  std::vector<std::string> argv;  // kind "process"
};

class SimLauncher final : public Launcher {
 public:
  Result<> open_url(const std::string& url) override;
  Result<> spawn(const std::vector<std::string>& argv) override;
  std::vector<LaunchRecord> records() const;
  // Makes the next calls fail with this text (empty: succeed again).
  void fail_with(std::string message);

 private:
  mutable std::mutex mu_;
  std::vector<LaunchRecord> records_;
  std::string failure_;
};

class LinuxLauncher final : public Launcher {
 public:
  // `opener` is looked up on PATH and runs with the URL as its one argument.
  explicit LinuxLauncher(std::string opener = "xdg-open") : opener_(std::move(opener)) {}
  Result<> open_url(const std::string& url) override;
  // Fails with "Failed to start xdg-open: {reason}" or "xdg-open failed ({exit status or signal})".
  Result<> open_url_confirmed(const std::string& url, std::chrono::milliseconds grace,
                              const std::function<bool()>& keep_waiting) override;
  Result<> spawn(const std::vector<std::string>& argv) override;

 private:
  std::string opener_;
};

// [{"kind": "url", "what": url} or {"kind": "process", "what": [argv...]}].
nlohmann::json records_to_json(const std::vector<LaunchRecord>& records);

// Registers the launcher for the app's platform as managed state `native::Launcher` (and
// `native::SimLauncher` on the simulated platform, with the `opened` verb).
void install_launcher(host::App& app);

// The Linux desktop's own settings tool for a pane, chosen by `current_desktop` (XDG_CURRENT_DESKTOP,
// a colon-separated list whose first known entry wins, case aside): GNOME's
// gnome-control-center (universal-access, sound), KDE's systemsettings (kcm_access,
// kcm_pulseaudio); none for any other desktop, whose callers answer kNoSettingsTool.
enum class DesktopSettingsPane { Accessibility, Sound };
inline constexpr const char* kNoSettingsTool = "no settings tool is known for this desktop";
// The settings commands' failure, before ": {reason}".
inline constexpr host::PlatformText kOpenSettingsFailed{"Failed to open System Settings",
                                                         "Failed to open the desktop's settings"};
std::optional<std::vector<std::string>> desktop_settings_command(DesktopSettingsPane pane,
                                                                 std::string_view current_desktop);
// XDG_CURRENT_DESKTOP, empty when unset.
std::string current_desktop();

// The URL opener and process facility of the framework: installs the launcher at build.
std::unique_ptr<host::Plugin> make_opener_plugin();

}  // namespace corvale::native
