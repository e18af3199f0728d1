#pragma once
// The desktop as the delivery code sees it: Accessibility elements of other applications, the
// running applications and the on-screen window list, and synthetic key input.
//
// Owner: one implementation per process, installed by the desktop plugin (native/desktop.h);
// before that (and in unit tests) the process-wide simulated desktop answers. The interfaces are
// plain calls, safe from any thread; implementations take their own lock and never call back
// into the caller while holding it.
//
// Elements are value handles: two handles are equal when they name the same element (the
// platform's equality); a handle whose element is gone answers InvalidElement. Text lengths and
// ranges are UTF-16 code units, strings are UTF-8. Attribute, role and action names are macOS's
// ("AXValue", "AXRole", "AXPress"); docs/accessibility-names.md says what each one is on Linux.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace corvale::native {

struct AxElement {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const AxElement&) const = default;
};

struct AxRange {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const AxRange&) const = default;
};

// monostate: a null value.
using AxValue = std::variant<std::monostate, std::string, bool, AxRange, AxElement>;

// The platform's error codes.
enum class AxError : int {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  ActionUnsupported = -25206,
  APIDisabled = -25211,
  NoValue = -25212,
};

template <class T>
using AxResult = std::expected<T, AxError>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process is trusted for Accessibility.
  virtual bool is_trusted() const = 0;
  // The same, showing the system's Accessibility prompt when not trusted; answers the trust at
  // the moment of the call.
  virtual bool is_trusted_with_prompt() { return is_trusted(); }
  virtual AxElement system_wide() = 0;
  // The application element of a process; a null handle when there is none.
  virtual AxElement application(int32_t pid) = 0;
  virtual AxResult<AxValue> copy_attribute(AxElement element, std::string_view name) = 0;
  virtual AxResult<bool> is_attribute_settable(AxElement element, std::string_view name) = 0;
  virtual AxError set_attribute(AxElement element, std::string_view name, const AxValue& value) = 0;
  virtual AxError perform_action(AxElement element, std::string_view action) = 0;
  virtual AxError set_messaging_timeout(AxElement element, float seconds) = 0;
  virtual AxResult<int32_t> pid_of(AxElement element) = 0;
  // An attribute whose value is a list of elements ("AXChildren", "AXWindows"); null entries are
  // left out. Each element answered carries one reference for the caller, as below.
  virtual AxResult<std::vector<AxElement>> copy_element_list(AxElement, std::string_view) {
    return std::unexpected(AxError::AttributeUnsupported);
  }
  // Reference counts of elements: application() and every element answered by copy_attribute or
  // copy_element_list come with one reference that the caller gives back with release(). Code
  // that only peeks at elements may ignore them; the platform keeps handles valid regardless.
  virtual void retain(AxElement) {}
  virtual void release(AxElement) {}
};

enum class ActivationPolicy { Regular, Accessory, Prohibited };

struct RunningApp {
  int32_t pid = 0;
  std::string name = {};  // the localized name; may be empty
  std::string bundle_id = {};
  ActivationPolicy policy = ActivationPolicy::Regular;
  bool terminated = false;
};

struct ScreenWindow {
  std::optional<int> layer = {};
  int32_t owner_pid = 0;
  double x = 0, y = 0, width = 0, height = 0;  // points
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual int32_t own_pid() const = 0;
  virtual std::optional<RunningApp> frontmost_application() = 0;
  virtual std::optional<RunningApp> running_application(int32_t pid) = 0;
  // Asks the application to come forward; false when it refused.
  virtual bool activate(int32_t pid, bool ignoring_other_apps) = 0;
  // On screen, front to back, desktop elements left out.
  virtual std::vector<ScreenWindow> on_screen_windows() = 0;
};

// Virtual key codes of the key positions the delivery code presses (macOS's numbering, which the
// simulated desktop keeps). kKeyShortcutModifier is the modifier of the paste and select-all
// shortcuts: Command on macOS, Control on the Linux desktop (x11_desktop_keyboard_linux.cpp).
inline constexpr uint16_t kKeyA = 0;
inline constexpr uint16_t kKeyV = 9;
inline constexpr uint16_t kKeyReturn = 36;
inline constexpr uint16_t kKeyShortcutModifier = 55;

// One synthetic-input session, made for one insertion and dropped after it.
class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual Result<> key_down(uint16_t code) = 0;
  virtual Result<> key_up(uint16_t code) = 0;
  // Enters one character (a Unicode scalar value as UTF-8) as text, whatever the layout.
  virtual Result<> text(std::string_view character) = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Fails with the cause when input cannot be synthesised.
  virtual Result<std::unique_ptr<KeySimulator>> simulator() = 0;
};

// The installed implementations (the simulated desktop until the desktop plugin chooses).
Accessibility& accessibility();
Workspace& workspace();
Keyboard& keyboard();

struct DesktopFacilities {
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Keyboard> keyboard;
};
// Replaces the installed implementations; null members go back to the simulated desktop.
void install_desktop_facilities(DesktopFacilities facilities);

}  // namespace corvale::native
