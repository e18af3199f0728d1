/*
 * Connects a launcher to the app and holds the parts that do not depend on how programs are
 * started. The plugin's setup installs the platform's launcher as managed state, and the open_url
 * command looks it up again on each call, so setup has to come first. The desktop settings lookup
 * only builds an argument vector and starts nothing itself.
 */
#include "native/launcher.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/ipc.h"
#include "host/sim.h"
#include "util/unicode.h"

namespace corvale::native {

// This default ignores the grace time and keep_waiting and reports just what open_url reports.
// LinuxLauncher overrides it to watch the opener; SimLauncher keeps it.
Result<> Launcher::open_url_confirmed(const std::string& url, std::chrono::milliseconds,
                                      const std::function<bool()>&) {
  return open_url(url);
}

nlohmann::json records_to_json(const std::vector<LaunchRecord>& records) {
  auto out = nlohmann::json::array();
  for (const auto& r : records) {
    // The type of "what" depends on the kind: a string for a URL, an array of arguments for
    // anything else.
    if (r.kind == "url")
      out.push_back({{"kind", "url"}, {"what", r.url}});
    else
      out.push_back({{"kind", "process"}, {"what", r.argv}});
  }
  return out;
}

void install_launcher(host::App& app) {
  if (app.platform() == host::Platform::Sim) {
    // One object is registered under both types, so what the app opens through Launcher is what
    // the verb reads through SimLauncher. Two objects would leave the verb's list empty.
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

std::optional<std::vector<std::string>> desktop_settings_command(DesktopSettingsPane pane,
                                                                 std::string_view current_desktop) {
  const bool access = pane == DesktopSettingsPane::Accessibility;
  size_t start = 0;
  // For "ubuntu:GNOME", the first pass takes "ubuntu" (0 to 6) and matches nothing; the second
  // starts at 7, takes "gnome" and returns. An empty string gives one empty name, which matches
  // nothing, and the loop ends.
  while (start <= current_desktop.size()) {
    size_t end = current_desktop.find(':', start);
    // Without this, end + 1 would wrap from npos to 0 and the loop would start over forever.
    if (end == std::string_view::npos) end = current_desktop.size();
    const std::string name = unicode::ascii_lowercase(current_desktop.substr(start, end - start));
    if (name == "gnome") return std::vector<std::string>{"gnome-control-center", access ? "universal-access" : "sound"};
    if (name == "kde") return std::vector<std::string>{"systemsettings", access ? "kcm_access" : "kcm_pulseaudio"};
    start = end + 1;
  }
  return std::nullopt;
}

std::string current_desktop() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  return v ? std::string(v) : std::string();
}

namespace {
class OpenerPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  Result<Outcome> setup(host::App& app) override {
    install_launcher(app);
    return Outcome::Continue;
  }
  // The capability's scope has already checked the URL when this runs.
  void register_commands(host::CommandTable& t) override {
    t.direct(
        "plugin:opener|open_url",
        [](host::App& app, std::string url) -> Result<> {
          auto launcher = app.try_state<Launcher>();
          if (!launcher) return fail("The launcher is not installed");
          return launcher->open_url(url);
        },
        host::ipc::AppRef{}, host::ipc::Arg<std::string>{"url"});
  }
};
}  // namespace

std::unique_ptr<host::Plugin> make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace corvale::native
