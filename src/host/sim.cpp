/*
 * Keeps a locked table of named verbs that drive and inspect the simulated desktop, and fills it
 * with the host's own verbs. A call finds the verb by name, copies it out under the lock and runs
 * it with the App and a JSON body. The verbs check the body's fields first, then act on the App's
 * windows and answer with JSON, null where there is nothing to report. Some act at once, while a
 * popup choice or a drag's end point is set ahead for the next popup or drag.
 */
#include "host/sim.h"

#include <cstdio>
#include <cstdlib>

#include "host/app.h"

namespace corvale::host {

// A duplicate name ends the process, because emplace would otherwise silently keep the first verb
// and drop the second.
void SimVerbTable::add(std::string name, Verb verb) {
  std::lock_guard l(mu_);
  if (verbs_.contains(name)) {
    std::fprintf(stderr, "sim verb %s is registered twice\n", name.c_str());
    std::abort();
  }
  verbs_.emplace(std::move(name), std::move(verb));
}

// The answer holds only for the moment of the lookup; call does its own and reports an unknown
// name itself.
bool SimVerbTable::contains(std::string_view name) const {
  std::lock_guard l(mu_);
  return verbs_.find(name) != verbs_.end();
}

Result<nlohmann::json> SimVerbTable::call(App& app, std::string_view name, const nlohmann::json& body) const {
  // The verb is copied so that it runs after the lock is released. It may then take long or use
  // this table itself without blocking on mu_.
  Verb verb;
  {
    std::lock_guard l(mu_);
    auto it = verbs_.find(name);
    if (it == verbs_.end()) return fail("Unknown sim verb {}", name);
    verb = it->second;
  }
  return verb(app, body);
}

void add_host_sim_verbs(SimVerbTable& table) {
  table.add("windows", [](App& app, const nlohmann::json&) -> Result<nlohmann::json> {
    auto out = nlohmann::json::array();
    for (const auto& w : app.windows().all()) {
      auto g = w->geometry();
      // Held in a local so that the null test and the label use the same parent.
      auto parent = w->parent();
      out.push_back({{"label", w->label()},
                     {"parent", parent ? nlohmann::json(parent->label()) : nlohmann::json(nullptr)},
                     {"visible", w->is_visible()},
                     {"focused", w->is_focused()},
                     {"x", g.x},
                     {"y", g.y},
                     {"width", g.width},
                     {"height", g.height}});
    }
    return out;
  });
  // Without "displays" in the body this is a plain query. With it, the list replaces the monitors,
  // and the answer shows the resulting set either way.
  table.add("displays", [](App& app, const nlohmann::json& body) -> Result<nlohmann::json> {
    if (body.contains("displays")) {
      const auto& list = body["displays"];
      if (!list.is_array()) return fail("displays must be a list");
      std::vector<Monitor> monitors;
      for (const auto& d : list) {
        // Presence is checked before indexing, since operator[] on a const JSON object requires
        // the key to exist.
        if (!d.is_object() || !d.contains("x") || !d.contains("y") || !d.contains("width") || !d.contains("height"))
          return fail("a display needs x, y, width and height");
        if (!d["x"].is_number_integer() || !d["y"].is_number_integer() || !d["width"].is_number_integer() ||
            !d["height"].is_number_integer())
          return fail("a display's x, y, width and height are integers");
        // A display without a scale gets 1.0, so {x: 0, y: 0, width: 1920, height: 1080} is
        // complete.
        Monitor m{d["x"].get<int>(), d["y"].get<int>(), d["width"].get<int>(), d["height"].get<int>(),
                  d.value("scale", 1.0)};
        // x and y may be negative, for a display left of or above the origin. Writing the scale
        // test as a negated comparison rejects NaN as well.
        if (m.width <= 0 || m.height <= 0 || !(m.scale > 0)) return fail("a display needs a size and a scale above 0");
        monitors.push_back(m);
      }
      // Reached only when the whole list has passed, so one bad entry leaves the current monitors
      // untouched. An empty list passes too.
      app.windows().set_monitors(std::move(monitors));
    }
    auto out = nlohmann::json::array();
    for (const auto& m : app.windows().monitors())
      out.push_back({{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}, {"scale", m.scale}});
    return nlohmann::json{{"displays", out}};
  });
  table.add("move_window", [](App& app, const nlohmann::json& body) -> Result<nlohmann::json> {
    if (!body.contains("label") || !body["label"].is_string() || !body.contains("x") ||
        !body["x"].is_number_integer() || !body.contains("y") || !body["y"].is_number_integer())
      return fail("move_window needs a label and integer x and y");
    auto w = app.window(body["label"].get<std::string>());
    if (!w) return fail("Window not found: {}", body["label"].get<std::string>());
    // The window's own refusal is handed on as this verb's error; success answers null.
    if (auto r = w->set_position(body["x"].get<int>(), body["y"].get<int>()); !r) return std::unexpected(r.error());
    return nullptr;
  });
  table.add("mouse_down", [](App& app, const nlohmann::json& body) -> Result<nlohmann::json> {
    if (!body.contains("x") || !body["x"].is_number_integer() || !body.contains("y") || !body["y"].is_number_integer())
      return fail("mouse_down needs integer x and y");
    app.windows().mouse_down({body["x"].get<int>(), body["y"].get<int>()});
    return nullptr;
  });
  // Two uses: with "choose" it sets the item for the next popup and answers null, so it has to
  // come before that popup opens; without it, it describes the last popup, or answers null if
  // there is none.
  table.add("popup", [](App& app, const nlohmann::json& body) -> Result<nlohmann::json> {
    if (body.contains("choose")) {
      if (!body["choose"].is_string()) return fail("choose takes a menu item id");
      app.windows().choose_in_next_popup(body["choose"].get<std::string>());
      return nullptr;
    }
    auto menu = app.windows().last_popup();
    if (!menu) return nullptr;
    auto items = nlohmann::json::array();
    for (const auto& m : menu->items) {
      // A separator keeps its place in the list, so indexes match the menu, but it has a null id
      // and cannot be chosen as an enabled item.
      if (m.separator)
        items.push_back({{"id", nullptr}, {"text", ""}, {"enabled", false}});
      else
        items.push_back({{"id", m.id}, {"text", m.text}, {"enabled", m.enabled}});
    }
    return nlohmann::json{{"window", menu->window}, {"items", items}};
  });
  table.add("drag", [](App& app, const nlohmann::json& body) -> Result<nlohmann::json> {
    // A missing "to" becomes a JSON null, which fails the array test below, so absent and
    // malformed values share one error.
    const auto& to = body.contains("to") ? body["to"] : nlohmann::json();
    if (!to.is_array() || to.size() != 2 || !to[0].is_number_integer() || !to[1].is_number_integer())
      return fail("drag needs \"to\": [x, y]");
    // Takes effect on the next drag, so send it before start_dragging; {"to": [300, 200]} ends
    // that drag at x 300, y 200.
    app.windows().end_next_drag_at({to[0].get<int>(), to[1].get<int>()});
    return nullptr;
  });
}

}  // namespace corvale::host
