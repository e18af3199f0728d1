/*
 * Builds the session for the display GTK opened, or returns null when none opens. Attaching gives
 * the app its GLib loop first, then the facilities, windows, shortcuts and tray; detaching takes
 * them out again. A backend that was not made leaves its member empty, and detaching checks for
 * that, so it also copes with an attach that stopped early.
 */
#include <cstdio>

#include <gtk/gtk.h>

#include "host/app.h"
#include "host/global_shortcut.h"
#include "host/tray.h"
#include "native/desktop/atspi.h"
#include "native/desktop/desktop_display.h"
#include "native/desktop_session.h"
#include "native/desktop/desktop_windows.h"
#include "native/desktop/glib_main_loop.h"
#include "native/desktop/shortcut_backend.h"
#include "native/desktop/tray_indicator.h"
#include "native/desktop/x11_desktop.h"
#include "util/log.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::desktop::desktop_session_linux"); }

class LinuxDesktop final : public DesktopSession {
 public:
  explicit LinuxDesktop(DisplayKind kind) : kind_(kind) {}

  void attach(host::App& app) override {
    auto driver = make_glib_driver();
    if (!driver) {
      logger()->error("The desktop cannot run: {}", driver.error().message);
      return;
    }
    app.main_loop().set_driver(*driver);
    follow_gdk_monitors(app);
    DesktopFacilities facilities;
    // On Wayland pasteboard_ stays null, so its install below and its removal in detach() are both
    // skipped.
    if (kind_ == DisplayKind::X11)
      pasteboard_ = add_x11_facilities(facilities, x11_display_name(), session_type_from_environment());
    facilities.accessibility = linux_accessibility();  // X11 and Wayland alike
    // A lookup can hold its caller for about a second while the helper answers; no answer gives no
    // name.
    set_application_namer([](int32_t pid) { return accessibility_application_name(pid); });
    install_desktop_facilities(std::move(facilities));
    if (pasteboard_) install_pasteboard(pasteboard_);
    if (!app.options().headless) {
      windows_ = make_gtk_window_backend(app);
      app.set_window_backend(windows_);
    }
    if (kind_ == DisplayKind::X11) {
      auto x11 = make_x11_shortcuts(app, x11_display_name());
      if (x11) {
        shortcuts_ = *x11;
      } else {
        logger()->error("Global shortcuts are unavailable: {}", x11.error().message);
      }
    } else {
      shortcuts_ = make_portal_shortcuts(app);
    }
    if (shortcuts_) {
      if (auto registry = app.try_state<host::GlobalShortcuts>()) registry->set_backend(shortcuts_);
    }
    // The setup step makes the tray icon; this runs right after it, before anything queued later.
    (void)app.post([this, &app] {  // dropped only when setup failed and the loop stopped
      if (auto icon = app.try_state<host::TrayIcon>()) tray_ = show_panel_tray(app, icon);
    });
  }

  void detach(host::App& app) override {
    // Empty facilities go in before the pasteboard and the helper stop, so the installed set no
    // longer offers them by then.
    install_desktop_facilities({});
    if (pasteboard_) {
      install_pasteboard(nullptr);
      pasteboard_->stop();
    }
    set_application_namer(nullptr);
    // Final for the process: the link stays stopped, so after a later attach() accessibility
    // requests would fail at once.
    stop_linux_accessibility();
    tray_.reset();
    if (windows_) windows_->close_all();
    // Matches handlers by their user data, so only those connected with this app's address go.
    if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, &app);
    if (shortcuts_) {
      if (auto registry = app.try_state<host::GlobalShortcuts>()) registry->set_backend(nullptr);
      shortcuts_->stop();
    }
  }

 private:
  DisplayKind kind_;
  std::shared_ptr<GtkWindowBackend> windows_;
  std::shared_ptr<DesktopShortcuts> shortcuts_;
  std::unique_ptr<PanelTray> tray_;
  std::shared_ptr<X11Pasteboard> pasteboard_;
};

}  // namespace

std::unique_ptr<DesktopSession> open_desktop() {
  auto kind = open_display();
  if (!kind) return nullptr;
  return std::make_unique<LinuxDesktop>(*kind);
}

}  // namespace corvale::native
