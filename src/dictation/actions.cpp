#include "dictation/actions.h"

#include "host/app.h"
#include "util/log.h"

namespace corvale::actions {
namespace {

auto logger() { return log::get("corvale_app_lib::actions"); }

}  // namespace

bool TestAction::start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  logger()->info("Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text, app.context().product_name);
  return true;
}

void TestAction::stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) {
  logger()->debug("Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text, app.context().product_name);
}

const ActionMap& ACTION_MAP() {
  static const ActionMap map = [] {
    ActionMap m;
    m.emplace("test", std::make_shared<TestAction>());
    return m;
  }();
  return map;
}

}  // namespace corvale::actions
