// The launch check of a copy laid out as a bundle outside the install folders, on the test
// session's display: its alert is a dialog on the screen; closing it ends the launch with nothing
// installed, and Return installs the copy into ~/Applications and starts the installed copy.

#include <signal.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = CORVALE_BUILD_DIR;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The viewable top-level window with that title, or 0.
::Window find_viewable(Display* d, const std::string& title) {
  ::Window root_ret, parent, found = 0;
  ::Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The processes running that executable, with their arguments.
std::vector<std::pair<int, std::vector<std::string>>> running(const fs::path& exe) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link;
    if (fs::read_symlink(entry.path() / "exe", link) != exe || link) continue;
    const std::string raw = testing::slurp(entry.path() / "cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < raw.size();) {
      const size_t end = raw.find('\0', at);
      args.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    out.emplace_back(std::stoi(name), std::move(args));
  }
  return out;
}

TEST(LaunchCheckProgram, TheInstallAlertIsADialogThatQuitsOrInstallsAndStartsTheInstalledCopy) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path downloaded = home / "Downloads" / "Corvale.app";
  const fs::path installed = home / "Applications" / "Corvale Desktop App.app";
  const fs::path macos = downloaded / "Contents" / "MacOS";
  fs::create_directories(macos);
  std::error_code linked;
  fs::create_hard_link(kBuild + "/corvale", macos / "corvale", linked);
  if (linked) fs::copy_file(kBuild + "/corvale", macos / "corvale");
  fs::create_directory_symlink(kBuild + "/lib", macos / "lib");
  fs::create_directory_symlink(kBuild + "/resources", macos / "resources");
  // An identifier of its own: the check would offer to switch over to other tests' copies.
  testing::spit(downloaded / "Contents" / "Info.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                "  <key>CFBundleIdentifier</key>\n  <string>com.corvale.app.launch-check-test</string>\n"
                "  <key>CFBundleShortVersionString</key>\n  <string>0.6.1</string>\n</dict>\n</plist>\n");
  const std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + (dir.path() / "data").string()};
  const std::vector<std::string> argv{(macos / "corvale").string(), "--platform", "linux", "--ipc-info",
                                      (dir.path() / "ipc.json").string()};
  const std::string title = "Move Corvale to Applications";

  {  // Closing the dialog answers "Quit": the launch ends and nothing is installed.
    testing::ChildProcess copy(argv, env, (dir.path() / "first.log").string());
    ::Window alert = 0;
    ASSERT_TRUE(eventually([&] { return (alert = find_viewable(d, title)) != 0; }))
        << testing::slurp(dir.path() / "first.log");
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = alert;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, alert, False, NoEventMask, &ev);
    XFlush(d);
    EXPECT_EQ(copy.wait(30000), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "ipc.json"));
    EXPECT_FALSE(fs::exists(installed));
  }

  // Return consents: the copy is installed, this launch ends, and the installed copy starts.
  testing::ChildProcess copy(argv, env, (dir.path() / "second.log").string());
  ::Window alert = 0;
  ASSERT_TRUE(eventually([&] { return (alert = find_viewable(d, title)) != 0; }))
      << testing::slurp(dir.path() / "second.log");
  XSetInputFocus(d, alert, RevertToParent, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(200ms);  // the dialog takes the focus before the key comes
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), True, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Return), False, CurrentTime);
  XSync(d, False);
  EXPECT_EQ(copy.wait(60000), 0) << testing::slurp(dir.path() / "second.log");
  EXPECT_TRUE(fs::is_regular_file(installed / "Contents" / "MacOS" / "corvale"));
  EXPECT_FALSE(fs::exists(dir.path() / "ipc.json"));

  const fs::path installed_exe = installed / "Contents" / "MacOS" / "corvale";
  std::vector<std::pair<int, std::vector<std::string>>> started;
  EXPECT_TRUE(eventually([&] { return !(started = running(installed_exe)).empty(); }, 30s));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, (std::vector<std::string>{installed_exe.string(), "--resume-setup"}));
  // It went on past its own launch check: it is the installed copy.
  EXPECT_TRUE(eventually([&] { return find_viewable(d, "Corvale") != 0; }));
  ::kill(started[0].first, SIGTERM);
  EXPECT_TRUE(eventually([&] { return running(installed_exe).empty(); }, 30s));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace corvale
