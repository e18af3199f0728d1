/*
 * Installs the process-wide simulated desktop and, on the simulated platform, the verbs that
 * script it from JSON. A handler that takes a body checks it first, answers the first mistake as
 * an error text, and only then changes SimDesktop or the permission states. install_desktop must
 * run before any verb is used: it resets the shared singletons, installs the facilities, registers
 * the permission state that the `permissions` verb later looks up, and adds the verbs last.
 */
#include "native/desktop.h"

#include <set>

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

// Puts a scripted application in front with one new focused field. The body needs "app",
// "bundle_id", "role", "value" and "pid"; "selection" is optional. Success answers JSON null.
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
  // The pid is read as 64 bits before the range check, so 4294967297 is refused instead of being
  // cut down to 1.
  if (pid == body.end() || !pid->is_number_integer() || pid->get<int64_t>() <= 0 || pid->get<int64_t>() > INT32_MAX)
    return fail("The focus verb needs \"pid\" as a positive integer");
  if (pid->get<int32_t>() == SimDesktop::instance().own_pid())
    return fail("The focus verb cannot script this application's own process");
  AxRange selection;
  if (auto s = body.find("selection"); s != body.end()) {
    // Testing for unsigned numbers turns away negative and fractional values; [0, 0] is accepted.
    if (!s->is_array() || s->size() != 2 || !(*s)[0].is_number_unsigned() || !(*s)[1].is_number_unsigned())
      return fail("The focus verb needs \"selection\" as [start, length] in UTF-16 units");
    selection = AxRange{(*s)[0].get<int64_t>(), (*s)[1].get<int64_t>()};
  }
  (void)SimDesktop::instance().focus_new_field(*app, *bundle, pid->get<int32_t>(), *role, *value, selection);
  return nullptr;
}

// A scripted tree node from the `ax_window` verb, checked key by key.
Result<AxTreeNode> tree_node(const json& body, int depth) {
  // The root has depth 0, so 64 levels may lie beneath it. The limit bounds the recursion whatever
  // the body holds.
  if (depth > 64) return fail("The ax_window tree is nested too deeply");
  if (!body.is_object()) return fail("Each ax_window node must be an object");
  static const std::set<std::string, std::less<>> kKeys = {
      "id",   "role",          "subrole", "title",    "value",  "description", "placeholder",
      "help", "title_element", "enabled", "settable", "on_set", "children"};
  // Unknown keys are errors, so a misspelt key cannot quietly leave a node with its default.
  for (const auto& [key, value] : body.items())
    if (!kKeys.contains(key)) return fail("Unknown ax_window node key \"{}\"", key);
  AxTreeNode node;
  // Three outcomes: the text, an empty optional when an optional key is absent or null, or an
  // error for a wrong type or a missing required key.
  auto text = [&](const char* key, bool required) -> Result<std::optional<std::string>> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
      if (required) return fail("An ax_window node needs \"{}\" as text", key);
      return std::optional<std::string>();
    }
    if (!it->is_string()) return fail("The ax_window node key \"{}\" must be text", key);
    return std::optional<std::string>(it->get<std::string>());
  };
  auto role = text("role", true);
  if (!role) return std::unexpected(role.error());
  node.role = **role;
  // These attributes keep "absent" apart from "empty": a node without a title differs from one
  // whose title is "".
  for (auto [key, slot] :
       {std::pair{"title", &node.title}, std::pair{"value", &node.value}, std::pair{"description", &node.description},
        std::pair{"placeholder", &node.placeholder}, std::pair{"help", &node.help}}) {
    auto v = text(key, false);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  // For these three, absent and empty mean the same, so a missing key becomes "".
  for (auto [key, slot] : {std::pair{"id", &node.id}, std::pair{"subrole", &node.subrole},
                           std::pair{"title_element", &node.title_element}}) {
    auto v = text(key, false);
    if (!v) return std::unexpected(v.error());
    *slot = v->value_or("");
  }
  // An absent key leaves the node's default. Null is an error here, unlike for the text keys
  // above.
  if (auto it = body.find("enabled"); it != body.end()) {
    if (!it->is_boolean()) return fail("The ax_window node key \"enabled\" must be true or false");
    node.enabled = it->get<bool>();
  }
  if (auto it = body.find("settable"); it != body.end()) {
    if (!it->is_boolean()) return fail("The ax_window node key \"settable\" must be true or false");
    node.settable = it->get<bool>();
  }
  if (auto it = body.find("on_set"); it != body.end()) {
    // A value that is not text becomes "", which matches no choice and so ends in the same error
    // as an unknown word.
    const std::string v = it->is_string() ? it->get<std::string>() : std::string();
    if (v == "accept")
      node.on_set = AxTreeNode::OnSet::Accept;
    else if (v == "join_lines")
      node.on_set = AxTreeNode::OnSet::JoinLines;
    else if (v == "refuse")
      node.on_set = AxTreeNode::OnSet::Refuse;
    else
      return fail("\"on_set\" must be one of \"accept\", \"join_lines\", \"refuse\"");
  }
  if (auto it = body.find("children"); it != body.end()) {
    if (!it->is_array()) return fail("The ax_window node key \"children\" must be a list");
    for (const auto& child : *it) {
      // One bad descendant fails the whole tree, so no partly built tree reaches the desktop.
      auto c = tree_node(child, depth + 1);
      if (!c) return std::unexpected(c.error());
      node.children.push_back(std::move(*c));
    }
  }
  return node;
}

// Shared pid check for the ax_window and ax_front verbs; `verb` only fills in the error text. This
// application's own pid is refused, so scripts can only act on other processes.
Result<int32_t> pid_argument(const json& body, const char* verb) {
  auto pid = body.find("pid");
  if (pid == body.end() || !pid->is_number_integer() || pid->get<int64_t>() <= 0 || pid->get<int64_t>() > INT32_MAX)
    return fail("The {} verb needs \"pid\" as a positive integer", verb);
  if (pid->get<int32_t>() == SimDesktop::instance().own_pid())
    return fail("The {} verb cannot script this application's own process", verb);
  return pid->get<int32_t>();
}

// Gives a process a window with a scripted element tree. Every argument, the nested "steal_after"
// included, is parsed into locals first; the desktop is touched only once all of them are valid.
Result<json> ax_window_verb(const json& body) {
  auto pid = pid_argument(body, "ax_window");
  if (!pid) return std::unexpected(pid.error());
  auto app = body.find("app");
  if (app == body.end() || !app->is_string()) return fail("The ax_window verb needs \"app\" as text");
  // Stays empty both when "title" is absent and when it is null; "" is passed on as a real, empty
  // title.
  std::optional<std::string> title;
  if (auto it = body.find("title"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return fail("\"title\" must be text or null");
    title = it->get<std::string>();
  }
  std::vector<AxTreeNode> tree;
  if (auto it = body.find("tree"); it != body.end()) {
    if (!it->is_array()) return fail("\"tree\" must be a list of nodes");
    for (const auto& n : *it) {
      auto node = tree_node(n, 0);
      if (!node) return std::unexpected(node.error());
      tree.push_back(std::move(*node));
    }
  }
  // Unless told otherwise, the window is asked for in front.
  bool front = true;
  if (auto it = body.find("front"); it != body.end()) {
    if (!it->is_boolean()) return fail("\"front\" must be true or false");
    front = it->get<bool>();
  }
  std::optional<std::pair<int, int32_t>> steal;
  if (auto it = body.find("steal_after"); it != body.end() && !it->is_null()) {
    // When the value is not an object, `writes` is just a placeholder: the test below checks the
    // type first and stops there.
    auto writes = it->is_object() ? it->find("writes") : it->end();
    if (!it->is_object() || writes == it->end() || !writes->is_number_unsigned())
      return fail("\"steal_after\" must be {\"writes\": a count, \"pid\": the app that takes the front}");
    auto thief = pid_argument(*it, "ax_window");
    if (!thief) return std::unexpected(thief.error());
    // The count is capped at INT32_MAX before it is narrowed to int, so a huge number cannot wrap
    // to a negative one.
    steal = std::pair{static_cast<int>(std::min<uint64_t>(writes->get<uint64_t>(), INT32_MAX)), *thief};
  }
  auto& desktop = SimDesktop::instance();
  auto made = desktop.set_window_tree(*pid, app->get<std::string>(), std::move(title), tree, front);
  if (!made) return std::unexpected(made.error());
  // Set up only after the tree was accepted, so a refused window leaves no pending change of
  // front.
  if (steal) desktop.steal_front_after(*pid, steal->first, steal->second);
  return nullptr;
}

// Reports the state of one scripted node, found by the "id" its ax_window tree gave it, so a test
// can see what was written to it.
Result<json> ax_element_verb(const json& body) {
  auto id = body.find("id");
  if (id == body.end() || !id->is_string()) return fail("The ax_element verb needs \"id\" as text");
  auto& desktop = SimDesktop::instance();
  const AxElement element = desktop.element_by_handle(id->get<std::string>());
  if (!element) return fail("No scripted node has the id \"{}\"", id->get<std::string>());
  // Text and booleans are passed through; a failed read or any other type shows as null. A null
  // therefore does not tell an unreadable attribute from one of an unexpected type.
  auto peek = [&](std::string_view attribute) -> json {
    auto v = desktop.copy_attribute(element, attribute);
    if (!v) return nullptr;
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    if (const auto* b = std::get_if<bool>(&*v)) return *b;
    return nullptr;
  };
  return json{{"role", peek("AXRole")}, {"value", peek("AXValue")}, {"focused", peek("AXFocused")}};
}

// Brings an already known simulated application to the front, optionally changing its window title
// on the way.
Result<json> ax_front_verb(const json& body) {
  auto pid = pid_argument(body, "ax_front");
  if (!pid) return std::unexpected(pid.error());
  auto& desktop = SimDesktop::instance();
  if (!desktop.running_application(*pid)) return fail("No simulated application has the pid {}", *pid);
  // Leaving "title" out keeps the present title, while null removes it. A wrong type returns
  // before either the title or the front has changed.
  if (auto it = body.find("title"); it != body.end()) {
    if (!it->is_string() && !it->is_null()) return fail("\"title\" must be text or null");
    desktop.set_window_title(*pid, it->is_null() ? std::nullopt : std::optional<std::string>(it->get<std::string>()));
  }
  desktop.set_frontmost(*pid);
  return nullptr;
}

// Answers null when no field has the focus; otherwise the selection comes back as [start, length],
// the shape the focus verb takes.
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
  // A value that is not text leaves `microphone` empty and so gets the same error as an unknown
  // name. An absent key skips the check and changes nothing.
  if (auto it = body.find("microphone"); it != body.end()) {
    if (it->is_string()) microphone = microphone_status_from_name(it->get<std::string>());
    if (!microphone)
      return fail("\"microphone\" must be one of \"not_determined\", \"restricted\", \"denied\", \"granted\"");
  }
  // Separates an absent key (empty optional, state left alone) from true or false and from a wrong
  // type, which is an error.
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
  // The microphone goes first because it is the one change that can still fail, when no
  // Permissions state is managed. The two below then have not been applied.
  if (microphone) {
    auto permission = app.try_state<Permissions>();
    if (!permission) return fail("The simulated permissions are not installed");
    permission->set_microphone(*microphone);
  }
  // The outer value is the parse result, already checked, and the inner optional says whether the
  // key was given; false is a setting too and must not be taken for absent.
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

// "authorized" is accepted as a second name for "granted": both give 3. Unknown names give none,
// and matching is case-sensitive.
std::optional<int> microphone_status_from_name(std::string_view name) {
  if (name == "not_determined") return 0;
  if (name == "restricted") return 1;
  if (name == "denied") return 2;
  if (name == "granted" || name == "authorized") return 3;
  return std::nullopt;
}

void set_simulated_accessibility_trust(bool trusted) { SimDesktop::instance().set_trusted(trusted); }

// The simulated recorder is told whether to fail, not whether it is allowed, hence the negation:
// granting makes its start succeed.
void set_simulated_system_audio(bool granted) { screen_capture::SimSystemAudio::instance().fail_start(!granted); }

void install_desktop(host::App& app) {
  // The desktop and pasteboard are singletons that outlive an App, so both are reset before use;
  // otherwise a second App in one process, as in tests, would inherit the first one's state.
  auto& desktop = SimDesktop::instance();
  desktop.reset();
  sim_pasteboard().reset();
  install_desktop_facilities({});
  // One object is registered under two types, so a change made by the `permissions` verb through
  // Permissions is what readers of MicrophonePermission see. The 3 is "granted" in
  // microphone_status_from_name.
  auto permissions = std::make_shared<Permissions>(3);
  app.manage<Permissions>(permissions);
  app.manage<MicrophonePermission>(permissions);
  // Outside the simulated platform the simulated desktop stays in place but untrusted, and no
  // verbs are added.
  if (app.platform() != host::Platform::Sim) {
    desktop.set_trusted(false);
    return;
  }
  // This switch lives in another singleton, so it is set back to granted here; a refusal from an
  // earlier App would otherwise remain.
  set_simulated_system_audio(true);
  auto& verbs = app.sim_verbs();
  // Windows are touched only when the verb succeeded; a rejected body leaves their focus alone,
  // and its error is returned unchanged.
  verbs.add("focus", [](host::App& a, const json& body) {
    auto focused = focus_verb(body);
    // Another application came to the front: Corvale's windows lose the focus, as on a desktop.
    if (focused)
      for (const auto& w : a.windows().all())
        if (w->is_focused())
          a.windows().desktop_changed(w->label(), host::DesktopChange{.kind = host::DesktopChange::Kind::Focused});
    return focused;
  });
  verbs.add("field", [](host::App&, const json&) { return field_verb(); });
  verbs.add("pasteboard", [](host::App&, const json&) { return pasteboard_verb(); });
  verbs.add("ax_window", [](host::App&, const json& body) { return ax_window_verb(body); });
  verbs.add("ax_element", [](host::App&, const json& body) { return ax_element_verb(body); });
  verbs.add("ax_front", [](host::App&, const json& body) { return ax_front_verb(body); });
  verbs.add("permissions", [](host::App& a, const json& body) { return permissions_verb(a, body); });
}

std::unique_ptr<host::Plugin> make_desktop_plugin() { return std::make_unique<DesktopPlugin>(); }

}  // namespace corvale::native
