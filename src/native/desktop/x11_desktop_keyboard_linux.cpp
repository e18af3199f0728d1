
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "native/desktop/x11_desktop.h"
#include "util/log.h"
#include "util/unicode.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "native/desktop/x11_connection.h"

namespace corvale::native {
namespace {

auto logger() { return log::get("corvale::native::desktop::x11_desktop_keyboard_linux"); }

std::atomic<bool> g_wayland_logged{false};

// Keysym of one Unicode scalar value: Latin-1 maps to itself, the rest to the 0x01000000 range.
std::optional<KeySym> keysym_of(char32_t c) {
  if (c == '\t') return XK_Tab;
  if (c == '\r') return XK_Return;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
  if (c < 0x100) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

class XTestKeyboard;

class XTestSimulator final : public KeySimulator {
 public:
  explicit XTestSimulator(std::shared_ptr<XTestKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  ~XTestSimulator() override;

  Result<> key_down(uint16_t code) override { return press(code, true); }
  Result<> key_up(uint16_t code) override { return press(code, false); }
  Result<> text(std::string_view character) override;

 private:
  Result<> press(uint16_t code, bool down);

  std::shared_ptr<XTestKeyboard> keyboard_;
  std::set<KeyCode> held_;
  // Spare keycodes this session mapped, and the keysym each carries now.
  std::vector<std::pair<KeyCode, KeySym>> remapped_;
  size_t next_spare_ = 0;
};

class XTestKeyboard final : public Keyboard, public std::enable_shared_from_this<XTestKeyboard> {
 public:
  XTestKeyboard(std::unique_ptr<x11::Connection> x, SessionType session) : x_(std::move(x)), session_(session) {
    XDisplayKeycodes(x_->display(), &min_code_, &max_code_);
  }

  Result<std::unique_ptr<KeySimulator>> simulator() override {
    {
      auto l = x_->lock();
      int event = 0, error = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(x_->display(), &event, &error, &major, &minor))
        return fail("the X server has no XTEST extension");
      if (session_ == SessionType::Wayland && !focus_is_x_window()) {
        if (!g_wayland_logged.exchange(true))
          logger()->warn("Synthetic keys cannot reach native Wayland windows: text stays on the clipboard");
        return fail(std::string(kNoKeysForWayland));
      }
    }
    return std::unique_ptr<KeySimulator>(std::make_unique<XTestSimulator>(shared_from_this()));
  }

  x11::Connection& x() { return *x_; }
  int min_code() const { return min_code_; }
  int max_code() const { return max_code_; }

  // Keycodes without any keysym, found once: the ones a session may remap for a moment.
  const std::vector<KeyCode>& spare_codes() {
    std::call_once(spares_once_, [this] {
      int per = 0;
      const int count = max_code_ - min_code_ + 1;
      KeySym* map = XGetKeyboardMapping(x_->display(), static_cast<KeyCode>(min_code_), count, &per);
      if (!map) return;
      // From the top: the low codes are the physical keys of most layouts.
      for (int i = count - 1; i >= 0 && spares_.size() < 8; --i) {
        bool empty = true;
        for (int j = 0; j < per; ++j) empty = empty && map[i * per + j] == NoSymbol;
        if (empty) spares_.push_back(static_cast<KeyCode>(min_code_ + i));
      }
      XFree(map);
    });
    return spares_;
  }

 private:
  // Under XWayland the X focus is None, or a placeholder of the compositor's (a mapped
  // override-redirect window, which no application's top level is), while a native Wayland
  // window has the keyboard.
  bool focus_is_x_window() {
    Display* d = x_->display();
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == x_->root()) {
      (void)x_->sync_errors();
      return false;
    }
    ::Window top = focus;
    while (true) {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      const Status listed = XQueryTree(d, top, &root, &parent, &children, &count);
      if (children) XFree(children);
      if (!listed) {
        (void)x_->sync_errors();
        return false;
      }
      if (parent == root || parent == 0) break;
      top = parent;
    }
    XWindowAttributes attrs{};
    const bool application = XGetWindowAttributes(d, top, &attrs) && !attrs.override_redirect;
    return x_->sync_errors() == 0 && application;
  }

  std::unique_ptr<x11::Connection> x_;
  SessionType session_;
  int min_code_ = 8, max_code_ = 255;
  std::once_flag spares_once_;
  std::vector<KeyCode> spares_;
};

Result<> XTestSimulator::press(uint16_t code, bool down) {
  KeySym sym = NoSymbol;
  switch (code) {
    case kKeyShortcutModifier: sym = XK_Control_L; break;  // the desktop's shortcuts use Control where macOS uses Command
    case kKeyV: sym = XK_v; break;
    case kKeyA: sym = XK_a; break;
    case kKeyReturn: sym = XK_Return; break;
    default: return fail("no key is known for the virtual key code {}", code);
  }
  auto& x = keyboard_->x();
  auto l = x.lock();
  Display* d = x.display();
  KeyCode key = XKeysymToKeycode(d, sym);
  if (key == 0) {
    // A layout without the letter (or a missing Return): the spare keycode carries it instead.
    for (const auto& [spare, mapped] : remapped_)
      if (mapped == sym) key = spare;
    if (key == 0) {
      const auto& spares = keyboard_->spare_codes();
      if (spares.empty()) return fail("the keyboard layout has no key for it and no spare key code");
      key = spares[next_spare_++ % spares.size()];
      KeySym pair[2] = {sym, sym};
      XChangeKeyboardMapping(d, key, 2, pair, 1);
      remapped_.emplace_back(key, sym);
    }
  }
  XTestFakeKeyEvent(d, key, down ? True : False, CurrentTime);
  if (const int error = x.sync_errors()) return fail("the X server refused the key event (error {})", error);
  if (down)
    held_.insert(key);
  else
    held_.erase(key);
  return {};
}

Result<> XTestSimulator::text(std::string_view character) {
  if (character.empty()) return fail("not one Unicode character");
  size_t pos = 0;
  const char32_t c = unicode::next_code_point(character, pos);
  if (pos != character.size()) return fail("not one Unicode character");
  auto sym = keysym_of(c);
  if (!sym) return fail("the control character U+{:04X} cannot be typed", static_cast<uint32_t>(c));
  auto& x = keyboard_->x();
  auto l = x.lock();
  Display* d = x.display();
  KeyCode key = 0;
  bool shift = false;
  // A key of the first group that gives the character, with or without Shift.
  if (KeyCode found = XKeysymToKeycode(d, *sym); found != 0) {
    if (XkbKeycodeToKeysym(d, found, 0, 0) == *sym) {
      key = found;
    } else if (XkbKeycodeToKeysym(d, found, 0, 1) == *sym) {
      key = found;
      shift = true;
    }
  }
  if (key == 0) {
    for (const auto& [spare, mapped] : remapped_)
      if (mapped == *sym) key = spare;
  }
  if (key == 0) {
    const auto& spares = keyboard_->spare_codes();
    if (spares.empty()) return fail("the keyboard layout has no key for U+{:04X} and no spare key code", uint32_t(c));
    key = spares[next_spare_++ % spares.size()];
    // Events reach each client in order, so a client reads the earlier key presses of this spare
    // with the mapping they were sent under, before it learns of the new one.
    for (auto& entry : remapped_)
      if (entry.first == key) entry.first = 0;
    KeySym pair[2] = {*sym, *sym};
    XChangeKeyboardMapping(d, key, 2, pair, 1);
    remapped_.emplace_back(key, *sym);
  }
  const KeyCode shift_key = XKeysymToKeycode(d, XK_Shift_L);
  if (shift && shift_key) XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  if (shift && shift_key) XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
  if (const int error = x.sync_errors()) return fail("the X server refused the key event (error {})", error);
  return {};
}

XTestSimulator::~XTestSimulator() {
  auto& x = keyboard_->x();
  auto l = x.lock();
  Display* d = x.display();
  // No key of ours stays down in another application.
  for (KeyCode key : held_) XTestFakeKeyEvent(d, key, False, CurrentTime);
  if (!remapped_.empty()) {
    XSync(d, False);
    // Clients translate a key when they read it; give the last ones a moment before the codes
    // lose their characters again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::set<KeyCode> restored;
    for (const auto& [key, sym] : remapped_) {
      if (key == 0 || !restored.insert(key).second) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, key, 2, none, 1);
    }
  }
  (void)x.sync_errors();
}

}  // namespace

Result<std::shared_ptr<Keyboard>> make_xtest_keyboard(const std::string& display_name, SessionType session) {
  auto x = x11::Connection::open(display_name);
  if (!x) return std::unexpected(x.error());
  return std::shared_ptr<Keyboard>(std::make_shared<XTestKeyboard>(std::move(*x), session));
}

}  // namespace corvale::native
