#pragma once
// The desktop's global shortcuts behind host::GlobalShortcuts.
//
// X11: a passive grab (XGrabKey) on the root window for the combination's keycode and modifiers,
// again with Lock and NumLock (Mod2) added, on a connection of its own that the thread
// "x11-shortcuts" reads. Detectable auto-repeat is on, so a held key gives one Pressed and one
// Released (push-to-talk). Each event is posted to the main thread as GlobalShortcuts::deliver.
// Error texts of a grab: "another application already uses this key combination", "the key {}
// is not on this keyboard".
//
// Wayland without DISPLAY: the XDG desktop portal's GlobalShortcuts over GDBus where the desktop
// offers it; otherwise a grab fails with "this Wayland desktop offers no global-shortcuts
// portal; use an X11 session for global shortcuts".
//
// Owner: the DesktopSession, which stops the reader (stop()) before the App goes. grab and
// release run on any thread (the registry calls them under its lock).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/global_shortcut.h"

namespace corvale::native {

class DesktopShortcuts : public host::ShortcutBackend {
 public:
  // Releases every grab and ends the reader; later grabs fail.
  virtual void stop() = 0;
};

// The X keysym name of a canonical key name ("KeyA" -> "a", "PageUp" -> "Prior"), or none.
std::optional<std::string> x11_keysym_name(std::string_view key);

// Opens its own connection to the display (empty: $DISPLAY). Fails when it cannot.
Result<std::shared_ptr<DesktopShortcuts>> make_x11_shortcuts(host::App& app, const std::string& display_name);

// The portal's shortcuts on the session bus.
std::shared_ptr<DesktopShortcuts> make_portal_shortcuts(host::App& app);

}  // namespace corvale::native
