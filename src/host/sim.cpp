#include "host/sim.h"

#include <cstdio>
#include <cstdlib>

#include "host/app.h"

namespace corvale::host {

void SimVerbTable::add(std::string name, Verb verb) {
  std::lock_guard l(mu_);
  if (verbs_.contains(name)) {
    std::fprintf(stderr, "sim verb %s is registered twice\n", name.c_str());
    std::abort();
  }
  verbs_.emplace(std::move(name), std::move(verb));
}

bool SimVerbTable::contains(std::string_view name) const {
  std::lock_guard l(mu_);
  return verbs_.find(name) != verbs_.end();
}

Result<nlohmann::json> SimVerbTable::call(App& app, std::string_view name, const nlohmann::json& body) const {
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
      out.push_back({{"label", w->label()},
                     {"visible", w->is_visible()},
                     {"focused", w->is_focused()},
                     {"x", g.x},
                     {"y", g.y},
                     {"width", g.width},
                     {"height", g.height}});
    }
    return out;
  });
}

}  // namespace corvale::host
