/*
 * Grabs key combinations on the root window of an X display and tells the app when one is pressed
 * or let go. Grabbing and releasing run on the caller's thread and keep a table of combinations; a
 * reader thread takes key events off the same connection, matches them against that table and
 * posts the outcome to the app's shortcut registry. One mutex guards the tables and the stop flag,
 * and an eventfd gets the reader out of its poll. The reader has to be joined before the display
 * is closed.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "host/app.h"
#include "native/desktop/shortcut_backend.h"
#include "util/log.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::desktop::shortcut_backend_x11_linux"); }

constexpr unsigned kModMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// X matches a grab's modifiers exactly, so a shortcut is grabbed once for each state of Caps Lock
// and Mod2 (usually Num Lock); otherwise it would go dead while a lock is on.
constexpr unsigned kExtraMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Xlib's error handler is one for the process (GDK has its own): errors of our connection are
// kept here, the others go on to the handler that was there before.
std::atomic<Display*> g_ours{nullptr};
std::atomic<int> g_last_error{0};
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == g_ours.load()) {
    g_last_error.store(event->error_code);
    return 0;
  }
  return g_previous ? g_previous(display, event) : 0;
}

unsigned mask_of(const host::Shortcut& s) {
  unsigned m = 0;
  if (s.has(host::Modifier::Shift)) m |= ShiftMask;
  if (s.has(host::Modifier::Control)) m |= ControlMask;
  if (s.has(host::Modifier::Alt)) m |= Mod1Mask;
  if (s.has(host::Modifier::Super)) m |= Mod4Mask;
  return m;
}

class X11Shortcuts final : public DesktopShortcuts {
 public:
  X11Shortcuts(host::App& app, Display* display, int wake)
      : app_(app), display_(display), root_(DefaultRootWindow(display)), wake_(wake) {
    Bool supported = False;
    // Without detectable repeat a held key sends release and press pairs: each release would clear
    // the key from pressed_ and the next press would fire the shortcut again.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    if (!supported) logger()->warn("The X server cannot tell held keys from repeats: a held shortcut may repeat");
    reader_ = std::thread([this] { read_events(); });
  }
  ~X11Shortcuts() override { stop(); }

  Result<> grab(const host::Shortcut& shortcut) override {
    std::lock_guard l(mu_);
    if (!display_) return fail("the desktop's shortcuts have stopped");
    auto name = x11_keysym_name(shortcut.key);
    KeySym sym = name ? XStringToKeysym(name->c_str()) : NoSymbol;
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
    if (code == 0) return fail("the key {} is not on this keyboard", host::key_label(shortcut.key));
    const unsigned mods = mask_of(shortcut);
    // Errors of earlier requests are drained before the reset, so a code found after the second
    // sync comes from these grabs. XGrabKey has no reply and reports failure only by an error
    // event.
    XSync(display_, False);
    g_last_error.store(0);
    for (unsigned extra : kExtraMasks)
      XGrabKey(display_, code, mods | extra, root_, False, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    const int error = g_last_error.exchange(0);
    if (error != 0) {
      // Some of the four grabs may have succeeded while another was refused, so all are undone: a
      // shortcut is held entirely or not at all.
      for (unsigned extra : kExtraMasks) XUngrabKey(display_, code, mods | extra, root_);
      XSync(display_, False);
      g_last_error.store(0);
      wake_reader();
      if (error == BadAccess) return fail("another application already uses this key combination");
      char text[256] = {};
      XGetErrorText(display_, error, text, sizeof text);
      return fail("the X server refused the key combination ({})", text);
    }
    // Stored without the lock masks, the form handle looks up. The mutex is still held, so a press
    // that arrives right after the grab waits and then finds the entry.
    grabs_[{code, mods}] = shortcut;
    wake_reader();
    return {};
  }

  void release(const host::Shortcut& shortcut) override {
    std::lock_guard l(mu_);
    if (!display_) return;
    for (auto it = grabs_.begin(); it != grabs_.end();) {
      if (it->second != shortcut) {
        ++it;
        continue;
      }
      for (unsigned extra : kExtraMasks) XUngrabKey(display_, it->first.first, it->first.second | extra, root_);
      // A key still down is forgotten too: its later release finds nothing and reports nothing.
      pressed_.erase(it->first.first);
      it = grabs_.erase(it);
    }
    XSync(display_, False);
    g_last_error.store(0);
    wake_reader();
  }

  void stop() override {
    {
      std::lock_guard l(mu_);
      if (!display_) return;
      stopping_ = true;
    }
    wake_reader();
    // Joined with the mutex free, since the reader takes it on every round and in handle; holding
    // it here would deadlock.
    if (reader_.joinable()) reader_.join();
    std::lock_guard l(mu_);
    for (const auto& [key, s] : grabs_)
      for (unsigned extra : kExtraMasks) XUngrabKey(display_, key.first, key.second | extra, root_);
    grabs_.clear();
    g_ours.store(nullptr);
    XCloseDisplay(display_);
    display_ = nullptr;
    ::close(wake_);
  }

 private:
  // XSync in grab or release can move key events from the socket into Xlib's queue, where poll
  // does not see them. The wake makes the reader look at the queue again, and in stop at the flag.
  void wake_reader() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void read_events() {
    pthread_setname_np(pthread_self(), "x11-shortcuts");
    const int xfd = ConnectionNumber(display_);
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
      }
      // Events that another thread's reply already read sit in Xlib's queue: take those first.
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) handle(ev.xkey);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Reading sets the counter back to zero, however many wakes have added up; left unread it
      // would make the next poll return at once.
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  void handle(const XKeyEvent& key) {
    std::optional<host::Shortcut> fired;
    host::ShortcutState state;
    {
      std::lock_guard l(mu_);
      const KeyCode code = static_cast<KeyCode>(key.keycode);
      if (key.type == KeyPress) {
        // Control with Num Lock on Mod2 gives state 4 | 16 = 20, and masking leaves 4, the value
        // mask_of made for the grab.
        auto it = grabs_.find({code, key.state & kModMask});
        if (it == grabs_.end() || pressed_.contains(code)) return;  // a repeat of a held key
        pressed_.emplace(code, it->second);
        fired = it->second;
        state = host::ShortcutState::Pressed;
      } else {
        // The release belongs to the combination its press started, whatever modifiers are
        // still down by now.
        auto it = pressed_.find(code);
        if (it == pressed_.end()) return;
        fired = it->second;
        pressed_.erase(it);
        state = host::ShortcutState::Released;
      }
    }
    (void)app_.post([app = &app_, shortcut = *fired, state] {
      // The task holds the app's address and a copy of the shortcut but not this object, so it may
      // run after the shortcuts are gone; it does need the app alive.
      if (auto registry = app->try_state<host::GlobalShortcuts>()) registry->deliver(*app, shortcut, state);
    });
  }

  host::App& app_;
  std::mutex mu_;
  Display* display_;
  Window root_;
  int wake_;
  bool stopping_ = false;
  std::map<std::pair<KeyCode, unsigned>, host::Shortcut> grabs_;
  std::unordered_map<KeyCode, host::Shortcut> pressed_;
  std::thread reader_;
};

}  // namespace

std::optional<std::string> x11_keysym_name(std::string_view key) {
  static const std::unordered_map<std::string_view, std::string_view> named = {
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Prior"},
      {"PageDown", "Next"},
      {"Backquote", "grave"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
  };
  if (auto it = named.find(key); it != named.end()) return std::string(it->second);
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
    return std::string(1, static_cast<char>(key[3] - 'A' + 'a'));
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') return std::string(1, key[5]);
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "F12" gives 1 * 10 + 2 = 12 and passes; "F0" and "F25" fall through to nullopt.
    if (n >= 1 && n <= 24) return std::string(key);
  }
  return std::nullopt;
}

Result<std::shared_ptr<DesktopShortcuts>> make_x11_shortcuts(host::App& app, const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return fail("cannot open the X display {} for global shortcuts", display_name);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    XCloseDisplay(display);
    return fail("cannot make the shortcut reader's wake-up descriptor");
  }
  g_ours.store(display);
  static std::once_flag installed;
  // Installed once: a second call would get on_x_error back as the previous handler, and a foreign
  // error would then recurse without end.
  std::call_once(installed, [] { g_previous = XSetErrorHandler(on_x_error); });
  return std::shared_ptr<DesktopShortcuts>(std::make_shared<X11Shortcuts>(app, display, wake));
}

}  // namespace corvale::native
