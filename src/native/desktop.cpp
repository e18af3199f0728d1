#include "native/desktop.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/sim.h"
#include "native/desktop_sim.h"
#include "native/pasteboard.h"
#include "native/permissions.h"
#include "native/screen_capture.h"

namespace corvale::native {
namespace {

using nlohmann::json;

Result<json> focus_verb(const json& body) {
  auto text = [&](const char* key) -> Result<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return fail("The focus verb needs \"{}\" as text", key);
    return it->get<std::string>();
  };
  auto app = text("app");
  if (!app) return std::unexpected(app.error());
  auto bundle = text("bundle_id");
  if (!bundle) return std::unexpected(bundle.error());
  auto role = text("role");
  if (!role) return std::unexpected(role.error());
  auto value = text("value");
  if (!value) return std::unexpected(value.error());
  auto pid = body.find("pid");
  if (pid == body.end() || !pid->is_number_integer() || pid->get<int64_t>() <= 0 || pid->get<int64_t>() > INT32_MAX)
    return fail("The focus verb needs \"pid\" as a positive integer");
  if (pid->get<int32_t>() == SimDesktop::instance().own_pid())
    return fail("The focus verb cannot script this application's own process");
  AxRange selection;
  if (auto s = body.find("selection"); s != body.end()) {
    if (!s->is_array() || s->size() != 2 || !(*s)[0].is_number_unsigned() || !(*s)[1].is_number_unsigned())
      return fail("The focus verb needs \"selection\" as [start, length] in UTF-16 units");
    selection = AxRange{(*s)[0].get<int64_t>(), (*s)[1].get<int64_t>()};
  }
  (void)SimDesktop::instance().focus_new_field(*app, *bundle, pid->get<int32_t>(), *role, *value, selection);
  return nullptr;
}

Result<json> field_verb() {
  auto field = SimDesktop::instance().focused_field();
  if (!field) return nullptr;
  return json{{"app", field->app},
              {"role", field->role},
              {"value", field->value},
              {"selection", json::array({field->selection.location, field->selection.length})}};
}

Result<json> pasteboard_verb() {
  auto item = pasteboard().read();
  auto value = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  return json{{"plain", value(item.plain)}, {"rtf", value(item.rtf)}, {"html", value(item.html)}};
}

Result<json> permissions_verb(host::App& app, const json& body) {
  // Checked in full before anything changes, so that a bad argument leaves every state as it was.
  std::optional<int> microphone;
  if (auto it = body.find("microphone"); it != body.end()) {
    if (it->is_string()) microphone = microphone_status_from_name(it->get<std::string>());
    if (!microphone)
      return fail("\"microphone\" must be one of \"not_determined\", \"restricted\", \"denied\", \"granted\"");
  }
  auto flag = [&](const char* key) -> Result<std::optional<bool>> {
    auto it = body.find(key);
    if (it == body.end()) return std::optional<bool>();
    if (!it->is_boolean()) return fail("\"{}\" must be true or false", key);
    return std::optional<bool>(it->get<bool>());
  };
  auto accessibility = flag("accessibility");
  if (!accessibility) return std::unexpected(accessibility.error());
  auto system_audio = flag("system_audio");
  if (!system_audio) return std::unexpected(system_audio.error());
  if (microphone) {
    auto permission = app.try_state<Permissions>();
    if (!permission) return fail("The simulated permissions are not installed");
    permission->set_microphone(*microphone);
  }
  if (*accessibility) set_simulated_accessibility_trust(**accessibility);
  if (*system_audio) set_simulated_system_audio(**system_audio);
  return nullptr;
}

class DesktopPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "desktop"; }
  Result<Outcome> setup(host::App& app) override {
    install_desktop(app);
    return Outcome::Continue;
  }
};

}  // namespace

std::optional<int> microphone_status_from_name(std::string_view name) {
  if (name == "not_determined") return 0;
  if (name == "restricted") return 1;
  if (name == "denied") return 2;
  if (name == "granted" || name == "authorized") return 3;
  return std::nullopt;
}

void set_simulated_accessibility_trust(bool trusted) { SimDesktop::instance().set_trusted(trusted); }

void set_simulated_system_audio(bool granted) { screen_capture::SimSystemAudio::instance().fail_start(!granted); }

void install_desktop(host::App& app) {
  auto& desktop = SimDesktop::instance();
  desktop.reset();
  sim_pasteboard().reset();
  install_desktop_facilities({});
  auto permissions = std::make_shared<Permissions>(3);
  app.manage<Permissions>(permissions);
  app.manage<MicrophonePermission>(permissions);
  if (app.platform() != host::Platform::Sim) {
    desktop.set_trusted(false);
    return;
  }
  set_simulated_system_audio(true);
  auto& verbs = app.sim_verbs();
  verbs.add("focus", [](host::App&, const json& body) { return focus_verb(body); });
  verbs.add("field", [](host::App&, const json&) { return field_verb(); });
  verbs.add("pasteboard", [](host::App&, const json&) { return pasteboard_verb(); });
  verbs.add("permissions", [](host::App& a, const json& body) { return permissions_verb(a, body); });
}

std::unique_ptr<host::Plugin> make_desktop_plugin() { return std::make_unique<DesktopPlugin>(); }

}  // namespace corvale::native
