#pragma once
// The launch check, before the framework is built: keeps one installed copy in use. A copy
// started elsewhere, or one newer than the running copy, offers to switch over and closes the
// running one; a copy outside the install targets offers to install itself (keeping a backup of
// a replaced copy) and hands over to the installed copy with "--resume-setup".
//
// Runs once, on the main thread, over native::launch_services() (native/launch_services.h);
// keeps nothing. Goes on (true) only for a run outside a bundle, the same copy already running
// (the single-instance hand-over follows), and a copy at an install target with no other copy
// left running. Every other path ends the launch (false), after an alert that says what to do,
// except three silent ones: a bundle without an identifier, a home-folder target whose folder
// cannot be made, and a copy tool that cannot be started.
//
// Install targets: "/Applications/Corvale Desktop App.app", else (not writable) the same name in
// "$HOME/Applications". The temporary copy ".Corvale-install-<uuid>.app" lies beside the target;
// a replaced copy goes to "$HOME/Library/Application Support/com.corvale.app/installation-backups/
// Corvale-<uuid>.app" and comes back when the final move fails. The copy is "cp -a" (argument
// vector) in place of the platform's bundle copier.
//
// The platform layer's platform picks the texts that name its file manager (Finder on the
// simulated platform) and the hand-over script: on Linux it runs the installed bundle's program
// itself, there being no bundle opener.
#include <string>
#include <string_view>

namespace corvale::native {
class LaunchServices;
}

namespace corvale::app_lifecycle {

inline constexpr std::string_view kInstalledName = "Corvale Desktop App.app";

// Waits for the pid in $1 (0.1 s steps, 300 at most), then opens bundle $2 with "--resume-setup".
extern const std::string_view kInstallScript;
// The same on Linux: the wait of kLinuxWaitForExit (restart.h), then "$2/Contents/MacOS/corvale
// --resume-setup".
extern const std::string kLinuxInstallScript;

// The running executable's bundle through corvale_prepare_launch; true without one.
bool prepare_launch();

// The check for one bundle path over the given platform layer.
bool prepare_launch_for(native::LaunchServices& platform, const std::string& bundle_path);

// Registers the bundle and starts the script that opens it once this process has gone.
bool open_exact_bundle(native::LaunchServices& platform, const std::string& bundle_path);

}  // namespace corvale::app_lifecycle

// The native entry of the check (NUL-terminated UTF-8 path), over the installed platform layer.
extern "C" bool corvale_prepare_launch(const char* bundle_path);
