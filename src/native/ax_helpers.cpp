/*
 * Answers questions about the application in front and its focused text field through the macOS
 * accessibility and workspace interfaces, and can select text or bring an application forward.
 * Text queries go from a process id to the focused element, read its attributes, count positions
 * in UTF-16 units, and hand the result back as UTF-8 in a caller's buffer. The functions keep no
 * state between calls, so each answer reflects the moment it was read.
 */
#include "native/ax_helpers.h"

#include <cstring>
#include <string>

#include "native/utf16.h"
#include "util/unicode.h"

namespace corvale::native {
namespace {

// A failed read and a value of another type both come back as nullopt, so callers can't tell them
// apart.
std::optional<std::string> string_attribute(AxElement element, std::string_view name) {
  auto v = accessibility().copy_attribute(element, name);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

AxElement focused_of_app(int32_t pid) {
  auto app = accessibility().application(pid);
  if (!app) return {};
  auto v = accessibility().copy_attribute(app, "AXFocusedUIElement");
  if (!v) return {};
  if (const auto* e = std::get_if<AxElement>(&*v)) return *e;
  return {};
}

// A missing subrole compares unequal to the string, so such an element counts as not secure.
bool is_secure(AxElement element) { return string_attribute(element, "AXSubrole") == "AXSecureTextField"; }

std::optional<std::string> app_name(const RunningApp& app) {
  if (!app.name.empty()) return app.name;
  if (!app.bundle_id.empty()) return app.bundle_id;
  return std::nullopt;
}

}  // namespace

// Returns true only when at least one byte of text was written. Absent text leaves the buffer
// untouched, while empty text writes a terminator and still returns false.
bool copy_nsstring_utf8(std::optional<std::string_view> text, char* buffer, size_t size) {
  if (!text || !buffer) return false;
  if (size == 0) return false;
  if (text->empty()) {
    buffer[0] = '\0';
    return false;
  }
  const size_t n = text->size();
  size_t m = n;
  // Equality also truncates, because the terminator needs a byte. The loop steps back until the
  // first dropped byte starts a character, so no UTF-8 sequence is split. With size 4 and "abé" (4
  // bytes), it passes the continuation byte at index 3, stops on the lead byte at index 2 and
  // keeps "ab".
  if (n >= size) {
    m = size;
    while (true) {
      // Nothing whole fits in front of the first character's end, so the result becomes an empty
      // string and the call returns false.
      if (m == 1) {
        m = 0;
        break;
      }
      const auto byte = static_cast<unsigned char>((*text)[m - 1]);
      --m;
      if ((byte & 0xC0) != 0x80) break;
    }
  }
  std::memcpy(buffer, text->data(), m);
  buffer[m] = '\0';
  return m > 0;
}

// The two outputs are assigned only on success, after both the element and its range have been
// read.
bool get_focused_element_and_range(int32_t pid, AxElement& element, AxRange& range) {
  if (pid <= 0 || !accessibility().is_trusted()) return false;
  auto focused = focused_of_app(pid);
  if (!focused) return false;
  auto r = accessibility().copy_attribute(focused, "AXSelectedTextRange");
  if (!r) return false;
  const auto* value = std::get_if<AxRange>(&*r);
  if (!value) return false;
  element = focused;
  range = *value;
  return true;
}

// Unlike cv_frontmost_pid, this also reports our own process when it is in front.
int32_t corvale_frontmost_application_pid() {
  auto app = workspace().frontmost_application();
  return app ? app->pid : 0;
}

int32_t cv_frontmost_pid() {
  auto app = workspace().frontmost_application();
  if (!app || app->pid == workspace().own_pid()) return 0;
  return app->pid;
}

bool cv_frontmost_app_name(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  auto app = workspace().frontmost_application();
  if (!app || app->pid == workspace().own_pid()) return false;
  // Earlier failures leave the buffer as it was. From here on a failure leaves an empty string.
  buffer[0] = '\0';
  auto name = app_name(*app);
  return copy_nsstring_utf8(name ? std::optional<std::string_view>(*name) : std::string_view(), buffer, size);
}

bool cv_app_name_for_pid(int32_t pid, char* buffer, size_t size) {
  if (size == 0 || !buffer || pid <= 0) return false;
  auto app = workspace().running_application(pid);
  if (!app) return false;
  buffer[0] = '\0';
  auto name = app_name(*app);
  return copy_nsstring_utf8(name ? std::optional<std::string_view>(*name) : std::string_view(), buffer, size);
}

uint16_t cv_char_before_caret(int32_t pid) {
  AxElement element;
  AxRange range;
  if (!get_focused_element_and_range(pid, element, range)) return 0;
  if (range.location <= 0) return 0;
  auto value = string_attribute(element, "AXValue");
  if (!value) return 0;
  auto units = utf8_to_utf16(*value);
  // A range may lie past the end of the value that was read, and this check keeps the index below
  // in bounds.
  if (static_cast<int64_t>(units.size()) < range.location) return 0;
  return units[range.location - 1];
}

bool cv_text_before_caret(int32_t pid, size_t max_units, char* buffer, size_t size) {
  if (max_units == 0 || !buffer || size == 0) return false;
  AxElement element;
  AxRange range;
  if (!get_focused_element_and_range(pid, element, range)) return false;
  if (range.location <= 0) return false;
  if (is_secure(element)) return false;
  buffer[0] = '\0';
  auto value = string_attribute(element, "AXValue");
  if (!value) return false;
  auto units = utf8_to_utf16(*value);
  // A caret past the end is clamped here rather than refused. With the caret at 10 and max_units
  // 4, start is 6 and units 6 to 9 are returned.
  const size_t end = std::min(static_cast<size_t>(range.location), units.size());
  const size_t start = end < max_units ? 0 : end - max_units;
  auto text = utf16_to_utf8(std::u16string_view(units).substr(start, end - start));
  return copy_nsstring_utf8(std::string_view(text), buffer, size);
}

bool cv_selected_text(int32_t pid, size_t max_units, char* buffer, size_t size) {
  if (max_units == 0 || pid <= 0 || !buffer || size == 0 || !accessibility().is_trusted()) return false;
  auto focused = focused_of_app(pid);
  if (!focused) return false;
  if (is_secure(focused)) return false;
  buffer[0] = '\0';
  auto selected = string_attribute(focused, "AXSelectedText");
  // Trimming only decides whether there is anything but whitespace; the text copied out keeps its
  // surrounding whitespace.
  if (!selected || unicode::unicode_trim(*selected).empty()) return false;
  auto units = utf8_to_utf16(*selected);
  // Keeps the beginning of a long selection, whereas cv_text_before_caret keeps the end of its
  // text.
  if (units.size() > max_units) units.resize(max_units);
  auto text = utf16_to_utf8(units);
  return copy_nsstring_utf8(std::string_view(text), buffer, size);
}

bool cv_focused_field_kind(int32_t pid, char* buffer, size_t size) {
  if (pid < 1 || !buffer || size == 0 || !accessibility().is_trusted()) return false;
  auto focused = focused_of_app(pid);
  if (!focused) return false;
  buffer[0] = '\0';
  auto role = string_attribute(focused, "AXRole");
  if (!role) return false;
  std::string_view kind;
  if (*role == "AXTextArea" || *role == "AXWebArea")
    kind = "textarea";
  else if (*role == "AXTextField" || *role == "AXComboBox" || *role == "AXSearchField")
    kind = "input";
  else
    return false;
  return copy_nsstring_utf8(kind, buffer, size);
}

// Selects the given text only if it stands directly before the caret. For "hello world" with the
// caret at 11 and text "world", the length is 5 and the range set is location 6, length 5.
bool cv_select_verified_suffix_before_caret(int32_t pid, const char* text) {
  if (!text || !*text) return false;
  const std::string wanted(text);
  const auto wanted_units = utf8_to_utf16(wanted);
  if (wanted_units.empty()) return false;
  const auto len = static_cast<int64_t>(wanted_units.size());
  AxElement element;
  AxRange range;
  if (!get_focused_element_and_range(pid, element, range)) return false;
  // Requires a bare caret, since an existing selection would be replaced, and enough units before
  // it that the start can't go negative.
  if (range.length != 0 || range.location < len) return false;
  auto value = string_attribute(element, "AXValue");
  if (!value) return false;
  auto units = utf8_to_utf16(*value);
  if (static_cast<int64_t>(units.size()) < range.location) return false;
  if (std::u16string_view(units).substr(range.location - len, len) != wanted_units) return false;
  if (accessibility().set_attribute(element, "AXSelectedTextRange", AxRange{range.location - len, len}) !=
      AxError::Success)
    return false;
  auto selected = accessibility().copy_attribute(element, "AXSelectedText");
  // An unreadable selection still counts as success, because the text was matched against the
  // value before the range was set. Only a readable selection that differs makes the call put the
  // caret back and fail.
  if (!selected) return true;
  const auto* s = std::get_if<std::string>(&*selected);
  if (!s || *s == wanted) return true;
  (void)accessibility().set_attribute(element, "AXSelectedTextRange", AxRange{range.location, 0});  // best effort
  return false;
}

int32_t cv_top_external_window_pid() {
  const auto own = workspace().own_pid();
  // When our own process is in front, or none is known, the window list decides instead.
  if (auto front = workspace().frontmost_application(); front && front->pid > 0 && front->pid != own) return front->pid;
  for (const auto& w : workspace().on_screen_windows()) {
    // Takes the first listed window that passes these filters. One without a layer is skipped, and
    // both dimensions must reach their minimum, so 800 by 100 is rejected.
    if (!w.layer || *w.layer != 0) continue;
    if (w.owner_pid <= 0 || w.owner_pid == own) continue;
    if (w.width < 200 || w.height < 120) continue;
    auto app = workspace().running_application(w.owner_pid);
    if (!app || app->terminated || app->policy != ActivationPolicy::Regular) continue;
    return w.owner_pid;
  }
  return 0;
}

bool cv_activate_pid(int32_t pid) {
  if (pid <= 0) return false;
  auto app = workspace().running_application(pid);
  if (!app || app->terminated) return false;
  return workspace().activate(pid, true);
}

}  // namespace corvale::native
