/*
 * Registers three groups of IPC commands in a CommandTable, one Plugin subclass for each group,
 * and hands the plugins out through the factory functions at the end. A command is a name, a
 * handler and a list of argument descriptors. The descriptors stand in the order of the handler's
 * parameters: AppRef supplies the App, Arg and Opt name an argument. Handlers look up what they
 * need on each call and answer with a value or a failed Result. The only state kept between calls
 * is the event plugin's id counter.
 */
#include "host/plugins.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "host/ipc.h"

namespace corvale::host {
namespace {

using ipc::AppRef;
using ipc::Arg;
using ipc::Opt;
using nlohmann::json;

// The handlers read the context when called, not when registered, so they capture nothing.
class AppInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  void register_commands(CommandTable& t) override {
    t.direct(
        "plugin:app|version", [](App& app) -> Result<json> { return app.context().version; }, AppRef{});
    t.direct(
        "plugin:app|name", [](App& app) -> Result<json> { return app.context().product_name; }, AppRef{});
    t.direct(
        "plugin:app|identifier", [](App& app) -> Result<json> { return app.context().identifier; }, AppRef{});
  }
};

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  void register_commands(CommandTable& t) override {
    // The event and target are accepted but unused; the answer is just a fresh id. The handler
    // captures this to reach the counter, so the plugin has to outlive the registered command.
    t.direct(
        "plugin:event|listen",
        [this](std::string, std::optional<json>) -> Result<json> { return next_id_.fetch_add(1); },
        Arg<std::string>{"event"}, Opt<json>{"target"});
    // Since listen stores nothing, there is nothing to remove: an id that was never issued, or one
    // given twice, succeeds too.
    t.direct(
        "plugin:event|unlisten", [](std::string, uint64_t) -> Result<> { return {}; }, Arg<std::string>{"event"},
        Arg<uint64_t>{"eventId"});
    t.direct(
        "plugin:event|emit",
        [](App& app, std::string event, std::optional<json> payload) -> Result<> {
          // A missing payload goes out as JSON null, so emit gets a JSON value either way.
          return app.emit(event, payload.value_or(nullptr));
        },
        AppRef{}, Arg<std::string>{"event"}, Opt<json>{"payload"});
    // Target and event are both strings, so swapping them in the descriptors or the parameters
    // would still compile; keep the two lists in step.
    t.direct(
        "plugin:event|emit_to",
        [](App& app, std::string target, std::string event, std::optional<json> payload) -> Result<> {
          return app.emit_to(target, event, payload.value_or(nullptr));
        },
        AppRef{}, Arg<std::string>{"target"}, Arg<std::string>{"event"}, Opt<json>{"payload"});
  }

 private:
  // fetch_add returns the value before the increment, so the first listen answers 1 and the second
  // 2.
  std::atomic<uint64_t> next_id_{1};
};

// Each handler resolves the label anew, so a window that has gone gives the error instead of a
// stale handle.
class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  void register_commands(CommandTable& t) override {
    t.direct(
        "plugin:window|set_size",
        [](App& app, std::string label, double width, double height) -> Result<> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          // The size here is in logical points, while inner_size answers in physical pixels: at a
          // scale factor of 2, 400 points are 800 pixels.
          return w->set_logical_size(width, height);
        },
        AppRef{}, Arg<std::string>{"label"}, Arg<double>{"width"}, Arg<double>{"height"});
    // The queries answer as the framework's window client expects: sizes and positions in
    // physical pixels, the monitor as {name, position, size, scale_factor} or null.
    t.direct(
        "plugin:window|scale_factor",
        [](App& app, std::string label) -> Result<json> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          return w->scale_factor();
        },
        AppRef{}, Arg<std::string>{"label"});
    t.direct(
        "plugin:window|inner_size",
        [](App& app, std::string label) -> Result<json> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          // One reading of the geometry supplies both numbers, so width and height belong
          // together.
          const auto g = w->geometry();
          return json{{"width", g.width}, {"height", g.height}};
        },
        AppRef{}, Arg<std::string>{"label"});
    t.direct(
        "plugin:window|current_monitor",
        [](App& app, std::string label) -> Result<json> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          auto m = w->current_monitor();
          // Having no monitor is a successful null answer, unlike an unknown label, which is an
          // error.
          if (!m) return json(nullptr);
          // The name is null for every monitor, so a page has to tell monitors apart by position
          // and size.
          return json{{"name", nullptr},
                      {"position", {{"x", m->x}, {"y", m->y}}},
                      {"size", {{"width", m->width}, {"height", m->height}}},
                      {"scale_factor", m->scale}};
        },
        AppRef{}, Arg<std::string>{"label"});
    t.direct(
        "plugin:window|is_maximized",
        [](App& app, std::string label) -> Result<json> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          return w->is_maximized();
        },
        AppRef{}, Arg<std::string>{"label"});
    t.direct(
        "plugin:window|is_minimized",
        [](App& app, std::string label) -> Result<json> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          return w->is_minimized();
        },
        AppRef{}, Arg<std::string>{"label"});
    // The simulated platform goes straight to the window; elsewhere the app must have desktop
    // windows, or the call fails before a drag is attempted.
    t.direct(
        "plugin:window|start_dragging",
        [](App& app, std::string label) -> Result<> {
          auto w = app.window(label);
          if (!w) return fail("Window not found: {}", label);
          // Answers once the button is up; on the simulated platform the drag verb says where.
          if (app.platform() != Platform::Sim && !app.has_desktop_windows())
            return fail("Window {} cannot be dragged: no desktop shows it", label);
          return w->start_dragging();
        },
        AppRef{}, Arg<std::string>{"label"});
  }
};

}  // namespace

// The concrete classes stay private to this source; callers own the result through the Plugin
// interface.
std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppInfoPlugin>(); }
std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }
std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace corvale::host
