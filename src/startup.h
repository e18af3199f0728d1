#pragma once
// Start-up: the argument scan of the entry point and the routine that assembles and runs the app.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/app.h"
#include "native/desktop_session.h"
#include "native/launch_services.h"
#include "util/result.h"

namespace corvale::startup {

// True when one argument, the program path included, is exactly "--build-info".
bool wants_build_info(const std::vector<std::string>& args);

// How this launch runs: --headless, --platform linux|sim, --ipc-info FILE.
struct LaunchOptions {
  bool headless = false;
  host::Platform platform = host::Platform::Linux;
  std::optional<std::filesystem::path> ipc_info;
};
// Arguments it does not know (--resume-setup, --restarted, ...) are left to others.
Result<LaunchOptions> parse_launch_options(const std::vector<std::string>& args);

// The running copy's answer to another launch; the arguments and folder are not looked at.
void handle_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Runs make on a thread of its own with an 8 MiB stack and waits for it. Fails with "unable to
// create thread with 8MiB stack", or with the reason the context failed during creation.
Result<host::Context> create_context_on_thread(std::function<Result<host::Context>()> make);

// The companion's managed states (CompanionState, also as CompanionAccess, then GeometryState) and
// the application-wide menu handler (companion::menu_action).
void add_companion(host::Builder& builder);

// Assembles and runs the application; answers the process exit status. With --platform linux,
// open_desktop (when given) opens the desktop: without a display the no-display line is printed
// once and the program runs on as --headless does; and the launch check's alerts are
// launch_alert's dialogs (when given; else, and without a display, lines on standard error
// answered "Quit"). --platform sim never opens it.
int run(const std::vector<std::string>& args, const native::DesktopOpener& open_desktop = {},
        const native::AlertDialog& launch_alert = {});

}  // namespace corvale::startup
