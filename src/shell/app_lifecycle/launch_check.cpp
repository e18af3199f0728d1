/*
 * Decides whether this process goes on or gives way to another copy, and installs the bundle when
 * it lies outside the install targets. prepare_launch_for settles other running copies first, lets
 * an installed copy through, and only then asks, checks what occupies the target, copies, swaps
 * and hands over. A finished install still answers false, because the script that opens the new
 * copy waits for this process to end.
 */
#include "shell/app_lifecycle/launch_check.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>

#include "native/bundle_info.h"
#include "native/launch_services.h"
#include "shell/app_lifecycle/build_identity.h"
#include "shell/app_lifecycle/restart.h"
#include "util/process.h"
#include "util/uuid.h"

namespace corvale::app_lifecycle {

// kill -0 sends no signal and only tests for the process. The count is checked before each sleep,
// so the 300th round exits with 1 after 299 sleeps, about 30 s, and opens nothing. The quotes
// around $2 keep a path with spaces in one piece.
const std::string_view kInstallScript =
    "count=0; while kill -0 \"$1\" 2>/dev/null; do count=$((count+1)); [ \"$count\" -lt 300 ] || exit 1; sleep 0.1; "
    "done; exec /usr/bin/open -n \"$2\" --args --resume-setup";

// kLinuxWaitForExit is defined in another source file. As a string_view over a literal it is
// initialised at compile time, so it is ready here whichever file's run-time initialisers go
// first; a std::string there would lose that guarantee.
const std::string kLinuxInstallScript =
    std::string(kLinuxWaitForExit) + "exec \"$2/Contents/MacOS/corvale\" --resume-setup\n";

namespace {

namespace fs = std::filesystem;
using native::Alert;

constexpr auto kSwitchWait = std::chrono::seconds(15);

// The alerts' texts that name the platform's file manager.
constexpr host::PlatformText kCopyFailedText{
    "Drag this app into Applications in Finder, then open the installed copy.",
    "Drag this app into Applications in your file manager, then open the installed copy."};
constexpr host::PlatformText kReplaceFailedText{"Replace Corvale in Applications using Finder, then open it again.",
                                                "Replace Corvale in Applications using your file manager, then open "
                                                "it again."};
constexpr host::PlatformText kFinishFailedText{
    "Your previous app was kept. Try dragging the new app into Applications using Finder.",
    "Your previous app was kept. Try dragging the new app into Applications using your file manager."};
constexpr auto kRunLoopStep = std::chrono::milliseconds(100);

// The file URL's path in standard form: "." and ".." resolved, no trailing separator.
fs::path standardized(const fs::path& p) {
  // Works on the text alone and follows no symbolic links: "/Applications/./X.app/" becomes
  // "/Applications/X.app". The size test in the loop keeps a bare "/" from becoming empty.
  auto s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string upper_uuid() {
  auto s = util::Uuid::new_v4().to_string();
  // Only a to f are shifted, by 32 ('a' is 97, 'A' is 65); digits and hyphens pass through.
  std::ranges::transform(s, s.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return s;
}

// Each "%@" in turn takes the next value; a value that holds "%@" itself is left as it is.
std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  // Filling "at %@, open %@" with "/x" and "2" gives "at /x, open 2". Text already written is not
  // searched again, spare values are dropped, and spare placeholders stay in the text.
  auto next = values.begin();
  for (size_t at; next != values.end() && (at = text.find("%@")) != std::string_view::npos; ++next) {
    out.append(text.substr(0, at)).append(*next);
    text.remove_prefix(at + 2);
  }
  return out.append(text);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// What the switch-over leaves: go on at once (the same copy runs), end the launch, or check on.
enum class SwitchOver { SameCopyRuns, End, NoneLeft };

// Takes the running copies with this identifier one at a time. A copy that has been closed lets
// the loop go on to the next; the other outcomes return at once.
SwitchOver switch_over(native::LaunchServices& platform, const fs::path& self, const std::string& id,
                       const std::string& version, const fs::path& executable) {
  std::error_code ec;
  auto modified = fs::last_write_time(executable, ec);
  // The time cannot be read when the executable is unknown, since the caller then passes an empty
  // path. In that case no copy counts as stale and only the location is compared.
  const bool has_modified = !ec;
  for (const auto& copy : platform.running_applications(id)) {
    if (copy.pid == platform.own_pid() || copy.terminated) continue;
    // A copy launched at 10:00 whose executable was written at 10:05 still runs the old program,
    // even from the same path. A copy without a launch date does not count as stale.
    const bool stale = has_modified && copy.launch_date && modified > *copy.launch_date;
    const bool elsewhere = standardized(copy.bundle) != self;
    if (!stale && !elsewhere) {
      (void)platform.activate(copy.pid);  // the single-instance hand-over follows either way
      return SwitchOver::SameCopyRuns;
    }
    Alert ask{"Switch to this Corvale?",
              fill("Another copy is open at %@. Finish any recording before switching. This will close that copy and "
                   "open Corvale %@.",
                   {copy.bundle.string(), version}),
              "Switch to this version"};
    if (!platform.show_alert(ask)) return SwitchOver::End;
    if (!platform.terminate(copy.pid)) {
      (void)platform.show_alert(
          {"Close the other copy first", "Quit the other Corvale, then open this app again.", "OK"});
      return SwitchOver::End;
    }
    // A successful terminate call does not yet mean that the copy has gone. The run loop is
    // stepped in 100 ms slices for up to 15 s, and has_terminated is asked once more afterwards to
    // decide.
    const auto deadline = platform.now() + kSwitchWait;
    while (!platform.has_terminated(copy.pid) && platform.now() < deadline) platform.run_loop_step(kRunLoopStep);
    if (!platform.has_terminated(copy.pid)) {
      (void)platform.show_alert(
          {"The other copy is still open", "Finish your work and quit it, then reopen this version.", "OK"});
      return SwitchOver::End;
    }
  }
  return SwitchOver::NoneLeft;
}

}  // namespace

// True means only that the script was started, not that the bundle has opened: the script is still
// waiting for this process at that point.
bool open_exact_bundle(native::LaunchServices& platform, const std::string& bundle_path) {
  platform.register_bundle(bundle_path);
  // The first argument after the script becomes $0, so "corvale-install" is just a name and the
  // pid and the bundle path arrive as $1 and $2.
  return platform
      .spawn({"/bin/sh", "-c",
              platform.platform() == host::Platform::Linux ? kLinuxInstallScript : std::string(kInstallScript),
              "corvale-install", std::to_string(platform.own_pid()), bundle_path})
      .has_value();
}

bool prepare_launch_for(native::LaunchServices& platform, const std::string& bundle_path) {
  const fs::path self = standardized(fs::path(bundle_path));
  auto info = native::read_bundle_info(self);
  if (!info || !info->identifier) return false;
  const std::string& id = *info->identifier;
  const std::string& version = info->short_version;
  const fs::path executable = process::current_executable().value_or(fs::path());

  // Every other running copy is switched over first; the same copy running already goes on at once.
  switch (switch_over(platform, self, id, version, executable)) {
    case SwitchOver::SameCopyRuns: return true;
    case SwitchOver::End: return false;
    case SwitchOver::NoneLeft: break;
  }

  // Already installed.
  const fs::path system_target = standardized(platform.system_applications() / kInstalledName);
  const auto home = platform.home();
  // Stays empty without a home folder, so each later use is guarded by a test of home.
  const fs::path home_target = home ? standardized(*home / "Applications" / kInstalledName) : fs::path();
  if (self == system_target || (home && self == home_target)) {
    platform.register_bundle(self);
    return true;
  }

  // Offer the install.
  if (!platform.show_alert({"Move Corvale to Applications",
                            "Install this version before granting permissions so every restart opens the same app. "
                            "Your notes and settings will be kept.",
                            "Move & open"}))
    return false;
  fs::path target;
  if (platform.is_writable(platform.system_applications())) {
    target = system_target;
  } else {
    if (!home) return false;
    std::error_code ec;
    fs::create_directories(home_target.parent_path(), ec);
    if (ec) return false;
    target = home_target;
  }

  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the target counts as something
  // being there.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto existing = native::read_bundle_info(target);
    // A bundle whose information cannot be read, or which has no identifier, is treated as a
    // different app and left alone.
    if (!existing || existing->identifier != id) {
      (void)platform.show_alert({"Applications contains a different app",
                                 "Choose a different location for that app before installing Corvale.", "OK"});
      return false;
    }
    // Only a strictly newer installed copy stops the install; one of equal version is replaced
    // just like an older one.
    if (native::compare_versions(existing->short_version, version) > 0) {
      if (platform.show_alert({"A newer Corvale is installed",
                               "Open the installed version to keep your app up to date.", "Open installed version"}))
        (void)open_exact_bundle(platform, target.string());
      return false;
    }
  }

  // Copy beside the target, then swap it in, keeping a backup of what was there.
  const fs::path temporary = target.parent_path() / (".Corvale-install-" + upper_uuid() + ".app");
  auto copied = platform.run({"/bin/cp", "-a", "--", self.string(), temporary.string()});
  if (!copied) return false;
  // A copy that ran but failed may have left part of the bundle behind, so it is removed before
  // the alert.
  if (*copied != 0) {
    remove_quietly(temporary);
    (void)platform.show_alert(
        {"Couldn’t install Corvale", std::string(kCopyFailedText.on(platform.platform())), "OK"});
    return false;
  }
  std::optional<fs::path> backup;
  if (fs::exists(fs::symlink_status(target, ec))) {
    const fs::path backups =
        home.value_or(fs::path("/")) / "Library/Application Support/com.corvale.app/installation-backups";
    fs::create_directories(backups, ec);  // a failure shows in the move below
    backup = backups / ("Corvale-" + upper_uuid() + ".app");
    // The result of move tests true on failure, so this branch is the failed one; the installed
    // copy is then still expected in its place.
    if (platform.move(target, *backup)) {
      remove_quietly(temporary);
      (void)platform.show_alert(
          {"Couldn’t replace the installed copy", std::string(kReplaceFailedText.on(platform.platform())), "OK"});
      return false;
    }
  }
  // Once a backup was moved away, nothing stands under the target's name until this move succeeds.
  // On failure the backup goes back first and the temporary copy is dropped after it.
  if (platform.move(temporary, target)) {
    if (backup) (void)platform.move(*backup, target);  // nothing more can be done when this fails too
    remove_quietly(temporary);
    (void)platform.show_alert(
        {"Couldn’t finish installation", std::string(kFinishFailedText.on(platform.platform())), "OK"});
    return false;
  }
  // The new copy is in place by now, so a script that cannot start only means that the user has to
  // open it by hand.
  if (!open_exact_bundle(platform, target.string()))
    (void)platform.show_alert({"Corvale is installed", "Open Corvale from Applications to continue setup.", "OK"});
  return false;
}

bool prepare_launch() {
  auto executable = process::current_executable();
  if (!executable) return true;
  auto bundle = bundle_for_executable(*executable);
  if (!bundle) return true;
  return corvale_prepare_launch(bundle->c_str());
}

}  // namespace corvale::app_lifecycle

extern "C" bool corvale_prepare_launch(const char* bundle_path) {
  // The path is turned into a std::string in this call, so bundle_path must not be null.
  return corvale::app_lifecycle::prepare_launch_for(corvale::native::launch_services(), bundle_path);
}
