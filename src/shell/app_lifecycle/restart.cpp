/*
 * Restarts the bundle by starting a shell script and then asking the application to exit.
 * restart_current_app passes on the executable, or the failure to find it, so that
 * restart_from_executable answers every refusal in one order. The script has to be started before
 * the exit request, because it is this process that starts it.
 */
#include "shell/app_lifecycle/restart.h"

#include <unistd.h>

#include <string>

#include "host/app.h"
#include "identity/user_session.h"
#include "native/launcher.h"
#include "shell/app_lifecycle/build_identity.h"
#include "util/process.h"

namespace corvale::app_lifecycle {

const std::string_view kRestartScript =
    "\ncount=0\nwhile kill -0 \"$1\" 2>/dev/null; do\n  count=$((count + 1))\n  [ \"$count\" -lt 300 ] || exit 1\n"
    "  sleep 0.1\ndone\nexec /usr/bin/open -n \"$2\" --args \"$3\"\n";

// A stat line looks like "123 (name) Z 1 ...", and the name may itself hold spaces or brackets.
// Cutting through the last ") " leaves "Z 1 ...", and cutting from the first space leaves "Z".
// stat is emptied in each round so that a failed read cannot reuse an old line.
const std::string_view kLinuxWaitForExit =
    "\ncount=0\nwhile kill -0 \"$1\" 2>/dev/null; do\n  stat=\n  { read -r stat < \"/proc/$1/stat\"; } 2>/dev/null\n"
    "  state=${stat##*) }\n  [ \"${state%% *}\" = Z ] && break\n  count=$((count + 1))\n"
    "  [ \"$count\" -lt 300 ] || exit 1\n  sleep 0.1\ndone\n";

const std::string kLinuxRestartScript = std::string(kLinuxWaitForExit) + "exec \"$2/Contents/MacOS/corvale\" \"$3\"\n";

Result<> restart_from_executable(host::App& app, bool resume_setup, const Result<std::filesystem::path>& executable) {
  if (auto session = app.try_state<user_session::UserSession>(); session && session->recording_context())
    return fail("Finish your recording and let the note save before restarting.");
  if (!executable) return std::unexpected(executable.error());
  auto bundle = bundle_for_executable(*executable);
  if (!bundle) return fail("Restart the development app from your terminal.");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*bundle / "Contents" / "Info.plist", ec) ||
      !std::filesystem::is_regular_file(*executable, ec))
    return fail("This app has moved. Reopen Corvale from Applications.");
  auto launcher = app.try_state<native::Launcher>();
  if (!launcher) return fail("Couldn’t schedule restart: the launcher is not installed");
  // "corvale-restart" becomes $0, so the pid, bundle and marker are $1, $2 and $3.
  auto started = launcher->spawn(
      {"/bin/sh", "-c", app.platform() == host::Platform::Linux ? kLinuxRestartScript : std::string(kRestartScript),
       "corvale-restart", std::to_string(::getpid()), bundle->string(),
       resume_setup ? "--resume-setup" : "--restarted"});
  if (!started) return fail("Couldn’t schedule restart: {}", started.error().message);
  app.request_exit(0);
  return {};
}

Result<> restart_current_app(host::App& app, bool resume_setup) {
  auto exe = process::current_executable();
  Result<std::filesystem::path> executable =
      exe ? Result<std::filesystem::path>(*exe) : fail("Couldn’t find the running executable");
  return restart_from_executable(app, resume_setup, executable);
}

}  // namespace corvale::app_lifecycle
