/*
 * Finds the element that has the keyboard focus, records enough about it to recognise it later,
 * and puts the focus back into it. capture_focus_snapshot builds the CapturedTarget;
 * attempt_restore asks for the focus, then polls verify_focus until it agrees or time runs out,
 * and may then rebind the target within the same window. Capture and verification both go through
 * focused_element and judge an element by a fresh EditableState. insertion_kept_field_text stands
 * apart: it compares texts its caller supplies. The clock pointer is the only state kept between
 * calls.
 */
#include "delivery/focus_target.h"

#include <array>
#include <atomic>
#include <chrono>

#include "native/ax_helpers.h"
#include "native/utf16.h"
#include "util/clock.h"
#include "util/log.h"

namespace corvale::focus_target {
namespace {

using namespace std::chrono_literals;
using native::accessibility;
using native::AxError;

auto logger() { return log::get("corvale::delivery::focus_target"); }

// Atomic because set_clock may run on another thread than the polling loops. The clock isn't owned
// and must outlive its use here.
std::atomic<util::Clock*> g_clock{nullptr};
util::Clock& clock() {
  auto* c = g_clock.load();
  return c ? *c : util::system_clock();
}

constexpr std::array<std::string_view, 5> kCompatibilityClients = {
    "com.vmware.horizon",
    "com.citrix.workspace",
    "com.microsoft.rdc.macos",
    "com.microsoft.windowsapp",
    "com.citrix.receiver.icaventerprise",
};

// One reading of the attributes that decide whether text can go into an element. usable() is the
// weaker test and ignores role and settability: an enabled "AXGroup" passes it, but passes valid()
// only if its value is settable.
struct EditableState {
  std::string role;
  std::string subrole;
  bool value_settable = false;
  bool enabled = true;
  bool read_only = false;
  bool secure() const { return role == "AXSecureTextField" || subrole == "AXSecureTextField"; }
  bool usable() const { return enabled && !read_only && !secure(); }
  bool valid() const { return is_valid_editable_target(role, subrole, value_settable, enabled, read_only); }
};

EditableState editable_state(AxElement element) {
  EditableState s;
  s.role = copy_string_attribute(element, "AXRole").value_or("");
  s.subrole = copy_string_attribute(element, "AXSubrole").value_or("");
  // A failed query counts as not settable, which matters only for roles that
  // is_valid_editable_target doesn't know.
  auto settable = accessibility().is_attribute_settable(element, "AXValue");
  s.value_settable = settable && *settable;
  // The fallbacks are lenient: an element that doesn't expose these attributes counts as enabled
  // and writable, or it would be refused for its silence.
  s.enabled = read_bool_attribute(element, "AXEnabled", true);
  s.read_only = read_bool_attribute(element, "AXReadOnly", false);
  return s;
}

// A read of "AXFocusedUIElement" that logs its failure.
std::optional<AxElement> read_focused(AxElement of) {
  // Reads directly rather than through copy_attribute_raw, which would drop the error code the log
  // needs.
  auto v = accessibility().copy_attribute(of, "AXFocusedUIElement");
  if (!v) {
    logger()->debug("AX focused element unavailable error={}", static_cast<int>(v.error()));
    return std::nullopt;
  }
  if (const auto* e = std::get_if<AxElement>(&*v); e && *e) return *e;
  return std::nullopt;
}

// An empty identifier names nothing: two unrelated fields would otherwise "match" on it.
std::optional<std::string> identifier_attribute(AxElement element, std::string_view name) {
  auto v = copy_string_attribute(element, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A null element handle counts as absent, so callers need only test the optional.
std::optional<AxElement> element_attribute(AxElement element, std::string_view name) {
  auto v = copy_attribute_raw(element, name);
  if (!v) return std::nullopt;
  if (const auto* e = std::get_if<AxElement>(&*v); e && *e) return *e;
  return std::nullopt;
}

}  // namespace

void set_clock(util::Clock* c) { g_clock.store(c); }

std::optional<native::AxValue> copy_attribute_raw(AxElement element, std::string_view name) {
  if (!element) return std::nullopt;
  auto v = accessibility().copy_attribute(element, name);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> copy_string_attribute(AxElement element, std::string_view name) {
  auto v = copy_attribute_raw(element, name);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

// The fallback applies only when the read fails. A value that isn't a bool gives false, even where
// the fallback is true.
bool read_bool_attribute(AxElement element, std::string_view name, bool fallback) {
  auto v = copy_attribute_raw(element, name);
  if (!v) return fallback;
  const auto* b = std::get_if<bool>(&*v);
  return b && *b;
}

bool set_attribute_bool(AxElement element, std::string_view name) {
  if (!element) return false;
  return accessibility().set_attribute(element, name, native::AxValue{true}) == AxError::Success;
}

bool is_single_line_field(std::string_view role, std::string_view subrole) {
  return role == "AXTextField" || role == "AXComboBox" || role == "AXSearchField" || subrole == "AXSearchField";
}

bool is_valid_editable_target(std::string_view role, std::string_view subrole, bool value_settable, bool enabled,
                              bool read_only) {
  // Comes before the role test: a password field with role "AXTextField" and subrole
  // "AXSecureTextField" would otherwise be accepted by its role.
  if (role == "AXSecureTextField" || subrole == "AXSecureTextField") return false;
  if (!enabled || read_only) return false;
  if (role == "AXTextArea" || role == "AXTextField" || role == "AXComboBox" || subrole == "AXSearchField") return true;
  return value_settable;
}

// One equal pair is enough: identifiers "a" and "b" with the DOM identifier "note" on both sides
// match. Two absent identifiers prove nothing and don't match.
bool stable_identifier_matches(const std::optional<std::string>& identifier_a,
                               const std::optional<std::string>& dom_identifier_a,
                               const std::optional<std::string>& identifier_b,
                               const std::optional<std::string>& dom_identifier_b) {
  if (identifier_a && identifier_b && *identifier_a == *identifier_b) return true;
  return dom_identifier_a && dom_identifier_b && *dom_identifier_a == *dom_identifier_b;
}

bool is_supported_compatibility_app(AxElement app) {
  auto bundle = copy_string_attribute(app, "AXBundleIdentifier");
  if (!bundle) return false;
  for (auto id : kCompatibilityClients)
    if (*bundle == id) return true;
  return false;
}

// Tries the system-wide element, then the frontmost application, and last asks that application to
// build its tree and polls it. The last step can block for 400 ms or more, which verify_focus
// inherits.
std::optional<AxElement> focused_element(AxElement system_wide) {
  if (auto direct = read_focused(system_wide)) return direct;
  const int32_t pid = native::corvale_frontmost_application_pid();
  if (pid <= 0) return std::nullopt;
  auto app = accessibility().application(pid);
  if (!app) return std::nullopt;
  (void)accessibility().set_messaging_timeout(app, 0.1f);  // bounds each read of a busy application
  if (auto direct = read_focused(app)) return direct;
  // Some toolkits build their accessibility tree only once asked to.
  const bool manual = set_attribute_bool(app, "AXManualAccessibility");
  logger()->debug("AX initializing focused application pid={} manual_accessibility={}", pid, manual);
  const auto deadline = clock().steady() + 400ms;
  while (true) {
    // Tested on both sides of the read, since the user may switch applications during it and the
    // element found would then belong to one no longer in front.
    if (native::corvale_frontmost_application_pid() != pid) return std::nullopt;
    auto found = read_focused(app);
    if (native::corvale_frontmost_application_pid() != pid) return std::nullopt;
    if (found) return found;
    // Tested after the read, so at least one read follows the request. With instant reads, 400 ms
    // in steps of 20 ms gives 21 reads.
    if (clock().steady() >= deadline) return std::nullopt;
    clock().sleep_for(20ms);
  }
}

std::optional<CapturedTarget> capture_focus_snapshot(bool strict, bool compatibility) {
  if (!accessibility().is_trusted()) {
    logger()->debug("AX accessibility is not trusted");
    return std::nullopt;
  }
  auto focused = focused_element(accessibility().system_wide());
  if (!focused) return std::nullopt;
  const auto state = editable_state(*focused);
  if (!state.usable() || (strict && !state.valid())) {
    logger()->debug("AX focus target rejected role=\"{}\" subrole=\"{}\" settable={} enabled={} readonly={} secure={}",
                    state.role, state.subrole, state.value_settable, state.enabled, state.read_only, state.secure());
    return std::nullopt;
  }
  auto pid = accessibility().pid_of(*focused);
  // Only strict mode refuses this application's own fields.
  if (!pid || *pid == 0 || (strict && *pid == native::workspace().own_pid())) {
    logger()->debug("AX focus target pid lookup failed");
    return std::nullopt;
  }
  auto app = accessibility().application(*pid);
  if (!app) return std::nullopt;
  if (compatibility && !is_supported_compatibility_app(app)) {
    logger()->debug("AX compatibility target rejected because application is not a supported remote client");
    return std::nullopt;
  }
  auto window = element_attribute(*focused, "AXWindow");
  if (!window) window = element_attribute(app, "AXFocusedWindow");
  // A compatibility target can't do without a window: attempt_restore may accept any usable
  // focused element for it, and the window is what limits that choice.
  if (compatibility && !window) {
    logger()->debug("AX compatibility target rejected because it has no stable window");
    return std::nullopt;
  }
  logger()->debug("AX focus target captured pid={} role=\"{}\" has_window={}", *pid, state.role, window.has_value());
  return CapturedTarget{
      .element = *focused,
      .app = app,
      .window = window,
      .pid = *pid,
      .role = state.role,
      .subrole = state.subrole,
      .identifier = identifier_attribute(*focused, "AXIdentifier"),
      .dom_identifier = identifier_attribute(*focused, "AXDOMIdentifier"),
      .baseline = std::nullopt,
      .selection = copy_range_attribute(*focused, "AXSelectedTextRange"),
      .compatibility = compatibility,
      .strict = strict,
  };
}

std::optional<native::AxRange> copy_range_attribute(AxElement element, std::string_view name) {
  auto value = accessibility().copy_attribute(element, name);
  if (!value) return std::nullopt;
  // Negative values are refused here because insertion_kept_field_text casts both numbers to
  // unsigned.
  if (const auto* range = std::get_if<native::AxRange>(&*value); range && range->location >= 0 && range->length >= 0)
    return *range;
  return std::nullopt;
}

// Example: baseline "ab cd" with selection {2, 1} has head "ab" and tail "cd". "abXcd" passes; "X"
// fails, because the text around the selection is gone.
bool insertion_kept_field_text(const std::string& baseline, const std::optional<native::AxRange>& selection,
                               const std::string& current) {
  // Pasting text identical to the selection leaves the field unchanged and so counts as not
  // inserted.
  if (current == baseline) return false;
  const auto before = native::utf8_to_utf16(baseline);
  // Each part is widened before the addition so that the sum can't overflow. Past this test both
  // offsets below lie within the baseline, as substr requires.
  if (!selection || static_cast<uint64_t>(selection->location) + static_cast<uint64_t>(selection->length) > before.size())
    return true;
  const auto after = native::utf8_to_utf16(current);
  const auto head = std::u16string_view(before).substr(0, static_cast<size_t>(selection->location));
  const auto tail = std::u16string_view(before).substr(static_cast<size_t>(selection->location + selection->length));
  // The size test keeps head and tail from sharing characters: for baseline "aa" with the caret at
  // 1, the text "a" starts with the head and ends with the tail, yet one character was lost.
  return after.size() >= head.size() + tail.size() && std::u16string_view(after).starts_with(head) &&
         std::u16string_view(after).ends_with(tail);
}

// The field's state is read again, because it may have become disabled, read-only or secure since
// the capture. The window is compared only if one was captured.
bool verify_focus(const CapturedTarget& target) {
  const auto state = editable_state(target.element);
  if (!state.usable()) return false;
  if (target.strict && !state.valid()) return false;
  auto focused = focused_element(accessibility().system_wide());
  if (!focused || *focused != target.element) return false;
  auto pid = accessibility().pid_of(*focused);
  if (!pid || *pid != target.pid) return false;
  if (target.window) {
    auto window = element_attribute(*focused, "AXWindow");
    if (!window || *window != *target.window) return false;
  }
  return true;
}

// Works from the outside in: application, window, then element. The results of these requests are
// ignored, since verify_focus alone decides whether they worked.
bool attempt_restore(CapturedTarget& target) {
  (void)set_attribute_bool(target.app, "AXFrontmost");
  if (target.window) {
    (void)set_attribute_bool(*target.window, "AXMain");
    (void)accessibility().perform_action(*target.window, "AXRaise");
  }
  (void)set_attribute_bool(target.element, "AXFocused");
  const auto deadline = clock().steady() + 500ms;
  // Checked once before any sleep, so a focus that is already right costs no wait.
  if (verify_focus(target)) return true;
  while (clock().steady() < deadline) {
    clock().sleep_for(20ms);
    if (verify_focus(target)) return true;
  }
  if (target.window) {
    // A page may have swapped in an equal field: accept it when it sits in the captured window.
    auto focused = focused_element(accessibility().system_wide());
    if (focused) {
      auto pid = accessibility().pid_of(*focused);
      const auto state = editable_state(*focused);
      auto window = element_attribute(*focused, "AXWindow");
      if (pid && *pid == target.pid && state.usable() && window && *window == *target.window) {
        auto identifier = identifier_attribute(*focused, "AXIdentifier");
        auto dom_identifier = identifier_attribute(*focused, "AXDOMIdentifier");
        // Enabled and read-only are passed as constants because usable() has just established
        // them. Without a matching identifier, equal roles aren't enough: a form may hold several
        // fields of one role.
        const bool same_field =
            state.role == target.role && state.subrole == target.subrole &&
            stable_identifier_matches(target.identifier, target.dom_identifier, identifier, dom_identifier) &&
            is_valid_editable_target(state.role, state.subrole, state.value_settable, true, false);
        if (same_field || target.compatibility) {
          // The target is changed before the final check, so it stays rebound even if false is
          // returned. Role, identifiers and selection remain those of the capture.
          target.element = *focused;
          // Outside compatibility mode the rebound target becomes strict; same_field has already
          // shown that it meets that test.
          target.strict = !target.compatibility;
          if (verify_focus(target)) {
            logger()->debug("AX target rebound within captured window pid={}", target.pid);
            return true;
          }
        }
      }
    }
  }
  logger()->debug("AX restore verification timed out pid={}", target.pid);
  return false;
}

}  // namespace corvale::focus_target
