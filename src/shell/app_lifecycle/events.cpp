/*
 * Turns run and window events into the application's own behaviour: a close request becomes a
 * hide, and an exit request is held back while the session has a recording context. Hiding sets
 * the Accessory activation policy and show_main_window sets Regular again, so the two belong
 * together. What the pages have to do is asked of them through emitted events.
 */
#include "shell/app_lifecycle/events.h"

#include <nlohmann/json.hpp>

#include "identity/user_session.h"
#include "settings/settings_store.h"
#include "shell/tray.h"
#include "util/log.h"

namespace corvale::app_lifecycle {
namespace {

auto logger() { return log::get("corvale::shell::app_lifecycle::events"); }

std::string_view theme_name(host::Theme theme) { return theme == host::Theme::Light ? "Light" : "Dark"; }

// Its records keep the start-up routine's target, where they were first written.
auto main_window_logger() { return log::get("corvale::shell::app_lifecycle::events"); }

}  // namespace

void show_main_window(host::App& app) {
  auto window = app.window("main");
  if (!window) {
    main_window_logger()->debug("Main window not found");
    return;
  }
  // Each step is tried even when the one before it failed, so a window that cannot take focus
  // still gets the Regular policy.
  if (auto r = window->show(); !r) main_window_logger()->error("Failed to show window: {}", r.error().message);
  if (auto r = window->set_focus(); !r) main_window_logger()->error("Failed to focus window: {}", r.error().message);
  if (auto r = app.set_activation_policy(host::ActivationPolicy::Regular); !r)
    main_window_logger()->error("Failed to set activation policy to Regular: {}", r.error().message);
}

void handle_run_event(host::App& app, host::RunEvent& event) {
  switch (event.kind) {
    case host::RunEventKind::ExitRequested: {
      auto session = app.try_state<user_session::UserSession>();
      // Without a session, or with one that has no recording context, the event is left untouched
      // and the exit goes ahead.
      if (!session || !session->recording_context()) return;
      event.prevent_exit();
      show_main_window(app);
      app.emit_best_effort("active-visit-before-quit", nullptr);
      return;
    }
    case host::RunEventKind::Exit:  // the work of the shelves above stops in setup::end_work
    case host::RunEventKind::Ready: return;
  }
}

void handle_window_event(host::App& app, host::Window& window, host::WindowEvent& event) {
  switch (event.kind) {
    case host::WindowEventKind::CloseRequested:
      // The close is refused first so that the window lives on while hidden; show_main_window can
      // only bring back a window it still finds.
      event.prevent_close();
      (void)window.hide();  // fails only for a destroyed window, which is out of sight anyway
      if (auto r = app.set_activation_policy(host::ActivationPolicy::Accessory); !r)
        logger()->error("Failed to set activation policy: {}", r.error().message);
      return;
    case host::WindowEventKind::ThemeChanged:
      if (settings::get_settings(app).debug_mode) logger()->debug("Theme changed to: {}", theme_name(event.theme));
      tray::change_tray_icon(app, tray::TrayIconState::Idle);
      return;
    default: return;
  }
}

Result<> trigger_update_check(host::App& app) { return app.emit("check-for-updates", nullptr); }

}  // namespace corvale::app_lifecycle
