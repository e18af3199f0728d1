#pragma once
// The permission commands of the front end's setup: the microphone's authorisation, Accessibility
// trust (with and without the system prompt, and a retry loop for the moment after the user
// granted it), the settings pane for Accessibility, and the system-audio tap's availability and
// permission (native/screen_capture.h).
//
// Threads: every command runs directly on the main thread except
// `is_accessibility_trusted_with_retry`, a task whose checks and waits all run on its own pool
// thread (a check may block on the desktop's accessibility bus for seconds, which the one io
// thread must never do); several loops may run at once and share nothing. No lock is held here.
//
// Texts: microphone statuses "not_determined", "restricted", "denied", "granted", "unknown";
// "Failed to open System Settings: {}"; logs (target corvale::commands::permissions) "Accessibility
// permission verified on attempt {}" (info) and "Accessibility permission check failed after {}
// attempts" (warn).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host

namespace corvale::native {
class Launcher;
}

namespace corvale::commands {

// The platform's number (0 not determined, 1 restricted, 2 denied, 3 granted) as the front end's
// name; any other number is "unknown".
std::string microphone_status_name(int status);

// What the retry loop checks and how it waits (the runtime's timer in the program).
struct TrustRetry {
  std::function<bool()> is_trusted;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// Checks up to max_attempts times, waiting delay between checks (none before the first or after
// the last); 0 attempts check nothing and answer false.
boost::asio::awaitable<bool> is_accessibility_trusted_with_retry(uint32_t max_attempts, std::chrono::milliseconds delay,
                                                                 TrustRetry retry);

// The loop above run to its end on the calling thread, its waits on a timer of its own.
bool run_trust_retry_here(uint32_t max_attempts, std::chrono::milliseconds delay, std::function<bool()> is_trusted);

// Opens the Accessibility pane: on the simulated platform "open" with each settings address in
// turn, then "open -a System Settings" (only a failure to start leads to the next attempt); on
// Linux the settings tool of `current_desktop` (XDG_CURRENT_DESKTOP: GNOME's
// "gnome-control-center universal-access", KDE's "systemsettings kcm_access"), and for any other
// desktop "Failed to open System Settings: no settings tool is known for this desktop".
Result<> open_accessibility_settings(native::Launcher& launcher, bool simulated_platform,
                                     std::string_view current_desktop = {});

void register_permission_commands(host::CommandTable& table);

}  // namespace corvale::commands
