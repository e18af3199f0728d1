#pragma once
// The tray icon in the desktop's panel (libayatana-appindicator3, id "com.corvale.app"), driven
// by the host::TrayIcon model: its image is written as PNG to a private folder under
// $XDG_RUNTIME_DIR and shown by name, its title as the label, its menu rebuilt as a GtkMenu at
// every change (separators and disabled items included). An activated item runs
// TrayIcon::click, as the simulated menu_click does.
//
// Without a tray host (no org.kde.StatusNotifierWatcher on the session bus) the icon cannot
// show: that is logged once, and a second launch still brings the window back. An icon still not
// registered a few seconds after a tray host appeared is made anew (the indicator library can miss
// a host that it sees before its own bus connection is up).
//
// Owner: the DesktopSession. Main thread only; the model's changes are posted there.
#include <memory>

namespace corvale::host {
class App;
class TrayIcon;
}  // namespace corvale::host

namespace corvale::native {

class PanelTray {
 public:
  virtual ~PanelTray() = default;
};

// Main thread, after gtk_init_check. Null when the icon's folder cannot be made (logged).
std::unique_ptr<PanelTray> show_panel_tray(host::App& app, std::shared_ptr<host::TrayIcon> icon);

}  // namespace corvale::native
