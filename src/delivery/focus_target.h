#pragma once
// Which element of another application is the field the user was in, how the focus is put back
// into it, and how that is checked. Two capture modes: strict (an editable text field of another
// application only) and compatibility (any usable focused element of a supported remote-desktop
// client, provided it has a window to return to).
//
// Threads: called on the accessibility worker thread only ("target-worker", target_worker.h),
// one call at a time; nothing here is shared. The 20 ms polling sleeps and the 400 ms / 500 ms
// deadlines go through an injectable clock (set_clock) so that tests run without waiting.
//
// No function reports an error: every Accessibility failure becomes an absent value or false,
// with a debug log record under "corvale::delivery::focus_target".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/accessibility.h"

namespace corvale::util {
class Clock;
}

namespace corvale::focus_target {

using native::AxElement;

struct CapturedTarget {
  AxElement element;
  AxElement app;
  std::optional<AxElement> window;
  int32_t pid = 0;
  std::string role;
  std::string subrole;
  std::optional<std::string> identifier;
  std::optional<std::string> dom_identifier;
  std::optional<std::string> baseline;  // the value after the last successful re-focus
  // Where the user's caret and selection were at capture ("AXSelectedTextRange", UTF-16 units),
  // and after each verified insertion the caret it left. A re-focus puts it back before the paste,
  // since some fields select all of their text when they regain the focus.
  std::optional<native::AxRange> selection;
  bool compatibility = false;
  bool strict = false;
};

std::optional<CapturedTarget> capture_focus_snapshot(bool strict, bool compatibility);
// The element's "AXSelectedTextRange"; absent when it cannot be read.
std::optional<native::AxRange> copy_range_attribute(AxElement element, std::string_view name);
// Whether `current` keeps every character of `baseline` outside `selection` (the text before it
// and the text after it, in UTF-16 units) and differs from it: what a paste over that selection
// must leave. A selection beyond the baseline's end counts as absent (any difference will do).
bool insertion_kept_field_text(const std::string& baseline, const std::optional<native::AxRange>& selection,
                               const std::string& current);
// Re-focuses the target; may rebind it to an equal element of the same window.
bool attempt_restore(CapturedTarget& target);
bool verify_focus(const CapturedTarget& target);
std::optional<AxElement> focused_element(AxElement system_wide);
bool is_valid_editable_target(std::string_view role, std::string_view subrole, bool value_settable, bool enabled,
                              bool read_only);
// A field of one line: a text field, a combo box or a search field (a text area or a web area holds
// lines; so does any element of unknown role, whose text is left as it is).
bool is_single_line_field(std::string_view role, std::string_view subrole);
bool stable_identifier_matches(const std::optional<std::string>& identifier_a,
                               const std::optional<std::string>& dom_identifier_a,
                               const std::optional<std::string>& identifier_b,
                               const std::optional<std::string>& dom_identifier_b);
bool is_supported_compatibility_app(AxElement app);

std::optional<native::AxValue> copy_attribute_raw(AxElement element, std::string_view name);
// Only a value that is a string (the empty one included).
std::optional<std::string> copy_string_attribute(AxElement element, std::string_view name);
bool read_bool_attribute(AxElement element, std::string_view name, bool fallback);
bool set_attribute_bool(AxElement element, std::string_view name);

// The clock of the polling loops (null: the system clock). For tests.
void set_clock(util::Clock* clock);

}  // namespace corvale::focus_target
