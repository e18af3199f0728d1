#pragma once
// What a global shortcut does: one shared action object per binding id, looked up in ACTION_MAP
// at every press and release.
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvale::host {
class App;
}

namespace corvale::actions {

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  // True only when the action really started (for dictation: a recording is running).
  virtual bool start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
  virtual void stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) = 0;
};

// Logs its start and stop; it exists so that a binding can be tried without recording anything.
class TestAction final : public ShortcutAction {
 public:
  bool start(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
  void stop(host::App& app, std::string_view binding_id, std::string_view shortcut_text) override;
};

using ActionMap = std::map<std::string, std::shared_ptr<ShortcutAction>, std::less<>>;

// Built on first use; an id without an action is simply absent.
const ActionMap& ACTION_MAP();

}  // namespace corvale::actions
