/*
 * Connects the pages' clipboard commands to the shared pasteboard. Every command and the simulator
 * verb call pasteboard() afresh, so the plugin holds no state and a read sees whatever was written
 * last.
 */
#include "native/clipboard_plugin.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/ipc.h"
#include "host/sim.h"
#include "native/pasteboard.h"

namespace corvale::native {
namespace {

using nlohmann::json;

// Only a missing value becomes null; an empty string stays an empty string.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

class ClipboardPlugin final : public host::Plugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }
  Result<Outcome> setup(host::App& app) override {
    // The check sees only verbs added earlier, so the simulated desktop has to be set up before
    // this plugin for its own verb to be kept.
    if (app.platform() == host::Platform::Sim && !app.sim_verbs().contains("pasteboard")) {
      app.sim_verbs().add("pasteboard", [](host::App&, const json&) -> Result<json> {
        auto item = pasteboard().read();
        return json{{"plain", or_null(item.plain)}, {"rtf", or_null(item.rtf)}, {"html", or_null(item.html)}};
      });
    }
    return Outcome::Continue;
  }
  void register_commands(host::CommandTable& t) override {
    t.direct(
        "plugin:clipboard-manager|write_text",
        [](std::string text) -> Result<> { return pasteboard().write_plain(text); },
        host::ipc::Arg<std::string>{"text"});
    t.direct("plugin:clipboard-manager|read_text", []() -> Result<json> { return or_null(pasteboard().read().plain); });
  }
};

}  // namespace

std::unique_ptr<host::Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace corvale::native
