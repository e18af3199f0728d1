// The running applications and window list of the test session's X display (no window manager
// under xvfb: the input focus and the root's stacking order), with fake-text-app as the other
// applications: which one is frontmost, activation, names and the on-screen list that the
// outside-window lookup reads.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "native/ax_helpers.h"
#include "native/desktop/x11_desktop.h"
#include "fakes/fake_text_app.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvale {
namespace {

using namespace std::chrono_literals;

const bool kXlibThreads = XInitThreads() != 0;

// Polls `done` for up to thirty seconds: the X server and the fake app answer in their own time,
// which on a loaded machine can be late.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class X11WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kXlibThreads);
    auto ws = native::make_x11_workspace("");
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_ = *ws;
  }
  void TearDown() override {
    native::install_desktop_facilities({});
    native::set_application_namer(nullptr);
  }
  int32_t front_pid() {
    auto app = workspace_->frontmost_application();
    return app ? app->pid : 0;
  }

  std::shared_ptr<native::Workspace> workspace_;
};

TEST_F(X11WorkspaceTest, ActivationBringsAnApplicationToTheFrontOfTheListAndTheFocus) {
  testing::FakeTextApp a("Chart A"), b("Chart B");
  ASSERT_TRUE(a.ok() && b.ok());

  for (auto* app : {&a, &b, &a}) {
    ASSERT_TRUE(workspace_->activate(app->pid(), true));
    EXPECT_TRUE(eventually([&] { return front_pid() == app->pid(); })) << "front is " << front_pid();
    auto windows = workspace_->on_screen_windows();
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front().owner_pid, app->pid());
    EXPECT_EQ(windows.front().layer, 0);
    EXPECT_GE(windows.front().width, 200);
    EXPECT_GE(windows.front().height, 120);
  }

  // What the outside-window lookup and the bridge's activation see through the installed workspace.
  native::install_desktop_facilities({.accessibility = nullptr, .workspace = workspace_, .keyboard = nullptr});
  EXPECT_EQ(native::cv_top_external_window_pid(), a.pid());
  EXPECT_EQ(native::cv_frontmost_pid(), a.pid());
  EXPECT_TRUE(native::cv_activate_pid(b.pid()));
  EXPECT_TRUE(eventually([&] { return native::corvale_frontmost_application_pid() == b.pid(); }));
}

// A window manager that exited (or crashed) leaves its root properties behind: what it
// supported, its client list, its check window's id. Activation must not send requests to a
// manager that is gone, nor look for the chart in a list that no longer moves.
TEST_F(X11WorkspaceTest, RootPropertiesLeftByAWindowManagerThatExitedDoNotStopActivation) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const ::Window root = DefaultRootWindow(d);
  const ::Window gone = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(d, gone);
  auto set = [&](const char* name, ::Atom type, unsigned long value) {
    XChangeProperty(d, root, XInternAtom(d, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  };
  set("_NET_SUPPORTED", XA_ATOM, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  set("_NET_CLIENT_LIST_STACKING", XA_WINDOW, gone);
  set("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, gone);
  set("_NET_ACTIVE_WINDOW", XA_WINDOW, gone);
  XSync(d, False);

  testing::FakeTextApp a("Chart A"), b("Chart B");
  ASSERT_TRUE(a.ok() && b.ok());
  for (auto* app : {&a, &b}) {
    EXPECT_TRUE(workspace_->activate(app->pid(), true));
    EXPECT_TRUE(eventually([&] { return front_pid() == app->pid(); })) << "front is " << front_pid();
  }
  for (const char* name :
       {"_NET_SUPPORTED", "_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW"})
    XDeleteProperty(d, root, XInternAtom(d, name, False));
  XCloseDisplay(d);
}

TEST_F(X11WorkspaceTest, RunningApplicationsAreNamedByTheAccessibilityTreeElseByTheirProcess) {
  testing::FakeTextApp a("Chart N");
  ASSERT_TRUE(a.ok());
  auto app = workspace_->running_application(a.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "fake-text-app");
  EXPECT_EQ(app->policy, native::ActivationPolicy::Regular);
  EXPECT_FALSE(app->terminated);

  native::set_application_namer([&](int32_t pid) -> std::optional<std::string> {
    if (pid == a.pid()) return "Chart Viewer";
    return std::nullopt;
  });
  EXPECT_EQ(workspace_->running_application(a.pid())->name, "Chart Viewer");

  // A process without a window: running, but not a regular application, and nothing to activate.
  const pid_t windowless = ::fork();
  ASSERT_GE(windowless, 0);
  if (windowless == 0) {
    ::pause();
    ::_exit(0);
  }
  auto other = workspace_->running_application(windowless);
  const bool activated = workspace_->activate(windowless, true);
  ::kill(windowless, SIGKILL);
  ::waitpid(windowless, nullptr, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->policy, native::ActivationPolicy::Accessory);
  EXPECT_FALSE(activated);
  EXPECT_FALSE(workspace_->running_application(0));
  EXPECT_FALSE(workspace_->running_application(INT32_MAX));
}

TEST_F(X11WorkspaceTest, AnApplicationThatEndedLeavesTheListAndCannotBeActivated) {
  int32_t pid = 0;
  {
    testing::FakeTextApp a("Chart Gone");
    ASSERT_TRUE(a.ok());
    pid = a.pid();
    ASSERT_TRUE(workspace_->activate(pid, true));
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : workspace_->on_screen_windows())
      if (w.owner_pid == pid) return false;
    return true;
  }));
  EXPECT_FALSE(workspace_->activate(pid, true));
  EXPECT_FALSE(workspace_->running_application(pid));
  EXPECT_NE(front_pid(), pid);
}

}  // namespace
}  // namespace corvale
