#pragma once
// Relaunching the installed bundle: a small shell script waits until this process has ended and
// then opens the bundle again with a launch marker, and the application is asked to exit. The
// simulated platform keeps the macOS script (its launcher only records it); on Linux the script
// runs "<bundle>/Contents/MacOS/corvale" itself, and counts this process as ended once it is a
// zombie (state Z in /proc/<pid>/stat): whoever started us may be slow to reap it.
//
// Called from the main thread (the `restart_current_app` command). Nothing is logged and nothing
// changes when a refusal is answered. Refusals, in order:
//   "Finish your recording and let the note save before restarting."
//   the failure to find the running executable
//   "Restart the development app from your terminal."  (not inside a bundle)
//   "This app has moved. Reopen Corvale from Applications."  (Info.plist or executable gone)
//   "Couldn’t schedule restart: {}"  (the script could not be started)
// The exit request passes the run-event handler, which refuses it while a recording is current;
// the script then gives up after about 30 s and opens nothing.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::app_lifecycle {

// Waits for the pid in $1 (0.1 s steps, 300 at most), then opens the bundle $2 with marker $3.
extern const std::string_view kRestartScript;
// The Linux scripts' wait for the pid in $1: the same steps, and a zombie counts as gone.
extern const std::string_view kLinuxWaitForExit;
// The same on Linux, which has no bundle opener: it runs the bundle's program with marker $3.
extern const std::string kLinuxRestartScript;

Result<> restart_current_app(host::App& app, bool resume_setup);
// The same from a known executable path (tests lay out bundles of their own).
Result<> restart_from_executable(host::App& app, bool resume_setup, const Result<std::filesystem::path>& executable);

}  // namespace corvale::app_lifecycle
