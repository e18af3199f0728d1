#pragma once
// The desktop plugin: installs the desktop facilities of the app's platform (Accessibility, the
// running applications, synthetic keys, the pasteboard, permission states) and registers the
// microphone permission as managed state `native::MicrophonePermission`.
//
// Simulated platform: the process-wide simulated desktop and pasteboard start afresh (only this
// application, frontmost; everything granted) and the sim verbs `focus`, `field`, `pasteboard`
// and `permissions` drive them (docs/host.md has their shapes). Linux: the simulated desktop
// (Accessibility not trusted) until the desktop session attaches the AT-SPI backend
// (native/desktop/atspi.h) and the X11 facilities (native/desktop/x11_desktop.h); the microphone is authorised
// ("granted": no per-application gate outside sandboxes).
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace corvale::host {
class App;
class Plugin;
}  // namespace corvale::host

namespace corvale::native {

std::unique_ptr<host::Plugin> make_desktop_plugin();

// The installation itself, for tests that build an App without the plugin list of start-up.
void install_desktop(host::App& app);

}  // namespace corvale::native
