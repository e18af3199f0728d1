// Global shortcuts on the X11 display of the test session: grabs made through the registry fire
// their handlers for XTest key presses, once per press and once per release, and a combination
// another client already holds cannot be registered.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/global_shortcut.h"
#include "native/desktop/shortcut_backend.h"
#include "support/test_app.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvale {
namespace {

using namespace std::chrono_literals;

// Before any other Xlib call of the process: the shortcut reader shares Xlib with this thread.
const bool kXlibThreads = XInitThreads() != 0;

struct Fired {
  std::string shortcut;
  host::ShortcutState state;
  bool operator==(const Fired&) const = default;
};

class X11ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kXlibThreads);
    keyboard_ = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard_, nullptr) << "no X display (run under xvfb-run)";
    app_ = std::make_unique<testing::TestApp>(testing::TestAppOptions{
        .configure = [](host::Builder& b) { b.plugin(std::make_unique<host::GlobalShortcutPlugin>()); }});
    auto backend = native::make_x11_shortcuts(app_->app(), "");
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = *backend;
    registry_ = app_->app().try_state<host::GlobalShortcuts>();
    ASSERT_TRUE(registry_);
    registry_->set_backend(backend_);
  }
  void TearDown() override {
    if (registry_) registry_->unregister_all();
    if (backend_) backend_->stop();
    app_.reset();
    if (keyboard_) XCloseDisplay(keyboard_);
  }

  Result<> listen(const std::string& text) {
    auto s = host::parse_shortcut(text);
    if (!s) return std::unexpected(s.error());
    return registry_->register_shortcut(*s, [this](host::App&, const host::Shortcut& fired, host::ShortcutState st) {
      std::lock_guard l(mu_);
      fired_.push_back({host::to_string(fired), st});
      cv_.notify_all();
    });
  }

  std::vector<Fired> wait_for(size_t count) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return fired_.size() >= count; });
    return fired_;
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, sym), down ? True : False, CurrentTime);
    XFlush(keyboard_);
  }
  void tap(std::vector<KeySym> modifiers, KeySym sym) {
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    XSync(keyboard_, False);
  }

  Display* keyboard_ = nullptr;
  std::unique_ptr<testing::TestApp> app_;
  std::shared_ptr<native::DesktopShortcuts> backend_;
  std::shared_ptr<host::GlobalShortcuts> registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Fired> fired_;
};

TEST_F(X11ShortcutsTest, APressFiresOncePressedAndOnceReleasedAndOthersNothing) {
  ASSERT_TRUE(listen("alt+space"));
  ASSERT_TRUE(listen("ctrl+shift+k"));
  tap({XK_Control_L, XK_Shift_L}, XK_j);  // not registered: the desktop keeps it
  tap({XK_Alt_L}, XK_space);
  tap({XK_Control_L, XK_Shift_L}, XK_k);
  const std::vector<Fired> expected{{"alt+Space", host::ShortcutState::Pressed},
                                    {"alt+Space", host::ShortcutState::Released},
                                    {"shift+control+KeyK", host::ShortcutState::Pressed},
                                    {"shift+control+KeyK", host::ShortcutState::Released}};
  EXPECT_EQ(wait_for(4), expected);
}

TEST_F(X11ShortcutsTest, AHeldKeyAndLockStatesStillGiveOnePressAndOneRelease) {
  ASSERT_TRUE(listen("alt+space"));
  key(XK_Num_Lock, true);  // NumLock on: the grab with Mod2 added catches the press
  key(XK_Num_Lock, false);
  key(XK_Alt_L, true);
  key(XK_space, true);
  // Held past the server's auto-repeat delay: the repeats must not read as new presses.
  std::this_thread::sleep_for(900ms);
  key(XK_Alt_L, false);  // the modifier goes first; the release still belongs to the combination
  key(XK_space, false);
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  XSync(keyboard_, False);
  const std::vector<Fired> expected{{"alt+Space", host::ShortcutState::Pressed},
                                    {"alt+Space", host::ShortcutState::Released}};
  EXPECT_EQ(wait_for(2), expected);
  // Anything beyond the pair would have arrived with it; one more tap proves the stream is in order.
  tap({XK_Alt_L}, XK_space);
  EXPECT_EQ(wait_for(4).size(), 4u);
}

TEST_F(X11ShortcutsTest, UnregisteringReleasesTheGrab) {
  ASSERT_TRUE(listen("alt+space"));
  auto s = host::parse_shortcut("alt+space");
  ASSERT_TRUE(s);
  ASSERT_TRUE(registry_->unregister(*s));
  // Another client can now take the combination.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  int error = 0;
  static int* slot = nullptr;
  slot = &error;
  auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
    *slot = e->error_code;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(error, 0);
  XCloseDisplay(other);
}

TEST_F(X11ShortcutsTest, ACombinationAnotherClientGrabbedDoesNotRegister) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F9), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto r = listen("ctrl+alt+f9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "another application already uses this key combination");
  auto s = host::parse_shortcut("ctrl+alt+f9");
  ASSERT_TRUE(s);
  EXPECT_FALSE(registry_->is_registered(*s));
  XCloseDisplay(other);
}

TEST(X11Keysyms, CanonicalKeyNamesMapToKeysymNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"KeyA", "a"},
      {"KeyZ", "z"},
      {"Digit1", "1"},
      {"F1", "F1"},
      {"F24", "F24"},
      {"F25", std::nullopt},
      {"Space", "space"},
      {"Enter", "Return"},
      {"Backspace", "BackSpace"},
      {"PageUp", "Prior"},
      {"PageDown", "Next"},
      {"ArrowLeft", "Left"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
      {"Key", std::nullopt},
      {"Fx", std::nullopt},
  };
  for (const auto& [key, sym] : cases) EXPECT_EQ(native::x11_keysym_name(key), sym) << key;
}

}  // namespace
}  // namespace corvale
