/*
 * Maps the command names sent by the front end to the companion, overlay and geometry routines.
 * Functions whose signature already fits are registered as they are; the others go through small
 * lambdas that fill in a fixed argument, turn a struct into JSON or add an empty success. The
 * descriptors after each handler follow the order of its parameters, with the app first, so the
 * two lists must change together.
 */
#include "commands/overlay.h"

#include <nlohmann/json.hpp>

#include "commands/user_session.h"
#include "host/app.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "overlay/overlay_geometry.h"
#include "shell/tray.h"

namespace corvale::commands::overlay {
using host::App;
using host::ipc::AppRef;
using host::ipc::Arg;
using host::ipc::Opt;
using corvale::user_session::OperationContext;
namespace geometry = overlay_geometry;

void register_commands(host::CommandTable& t) {
  t.direct("pause_visit", companion::pause_visit, AppRef{}, Arg<bool>{"paused"}, Opt<std::string>{"operationId"});
  t.direct("finish_visit", companion::finish_visit, AppRef{}, Opt<std::string>{"operationId"});
  t.direct("start_companion_recording", companion::start_companion_recording, AppRef{});
  t.direct(
      "report_recording_error",
      [](App& app, OperationContext context, std::string message) -> Result<> {
        return companion::report_recording_error(app, context, message);
      },
      AppRef{}, Arg<OperationContext>{"context"}, Arg<std::string>{"message"});
  t.direct("set_recording_mode", companion::set_recording_mode, AppRef{}, Arg<bool>{"aiScribe"});
  // An absent "rehearsing" is passed on as an empty optional, so the companion can tell it from an
  // explicit false.
  t.direct(
      "set_companion_ready",
      [](App& app, bool ready, std::optional<bool> rehearsing) -> Result<> {
        companion::set_companion_ready(app, ready, rehearsing);
        return {};
      },
      AppRef{}, Arg<bool>{"ready"}, Opt<bool>{"rehearsing"});
  t.direct(
      "open_companion_home",
      [](App& app, std::optional<std::string> section) -> Result<> {
        companion::open_companion_home(app, section);
        return {};
      },
      AppRef{}, Opt<std::string>{"section"});
  t.direct("companion_menu", companion::companion_menu, AppRef{});
  t.direct(
      "dismiss_companion_message",
      [](App& app) -> Result<> {
        companion::dismiss_companion_message(app);
        return {};
      },
      AppRef{});
  t.direct("use_floating_bar", companion::use_floating_bar, AppRef{});
  t.direct(
      "get_companion_snapshot",
      [](App& app) -> Result<host::Answer> { return companion::get_companion_snapshot(app).to_json(); }, AppRef{});
  t.direct(
      "set_overlay_state",
      [](App& app, std::string state) -> Result<> {
        corvale::overlay::emit_show_overlay(app, state, std::nullopt);
        return {};
      },
      AppRef{}, Arg<std::string>{"state"});
  t.direct(
      "hide_recording_overlay_command",
      [](App& app) -> Result<> {
        corvale::overlay::hide_recording_overlay(app);
        // The command has two effects: besides hiding the overlay it puts the tray icon to Idle,
        // so a caller gets both or neither.
        tray::change_tray_icon(app, tray::TrayIconState::Idle);
        return {};
      },
      AppRef{});
  t.direct(
      "get_overlay_layout",
      [](App& app) -> Result<host::Answer> { return geometry::get_overlay_layout(app).to_json(); }, AppRef{});
  t.direct(
      "set_overlay_expanded",
      [](App& app, bool expanded) -> Result<host::Answer> {
        // Gives no expected revision, unlike request_overlay_expanded below, which passes on the
        // number the page sent. The two commands share change_layout and differ only in that
        // argument.
        auto layout = geometry::change_layout(app, expanded, std::nullopt);
        if (!layout) return std::unexpected(layout.error());
        return layout->to_json();
      },
      AppRef{}, Arg<bool>{"expanded"});
  t.direct(
      "request_overlay_expanded",
      [](App& app, bool expanded, uint64_t expected) -> Result<host::Answer> {
        auto layout = geometry::change_layout(app, expanded, expected);
        // The layout and the answer are different result types, so the error has to be rewrapped
        // by hand before the layout may be read.
        if (!layout) return std::unexpected(layout.error());
        return layout->to_json();
      },
      AppRef{}, Arg<bool>{"expanded"}, Arg<uint64_t>{"expectedRevision"});
  t.direct("start_overlay_drag", geometry::start_overlay_drag, AppRef{});
  t.direct("remember_companion_position", geometry::remember_anchor, AppRef{});
}

}  // namespace corvale::commands::overlay
