#pragma once
// Where a cloud dictation's words will go, recorded at its start: the frontmost application, the
// kind of the focused field, the text before the caret and the selection. Sent to the dictate
// service as headers; a selection makes the dictation a command on it.
//
// Invariants: a text field is absent or holds a character that is not white space; without a
// pid, the field kind and both texts are absent. Captured once, synchronously, on the start
// action's thread; never changed afterwards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::cloud_dictation {

struct DictationContext {
  std::optional<std::string> app_name = {};           // printable ASCII, at most 80 characters, trimmed
  std::optional<std::string> field_kind = {};         // "textarea" or "input"
  std::optional<std::string> text_before_caret = {};  // up to 240 UTF-16 units, as read
  std::optional<std::string> selected_text = {};      // up to 4,000 UTF-16 units
  std::optional<int32_t> pid = {};
  bool operator==(const DictationContext&) const = default;
};

// Never fails; the empty context when this application is frontmost.
DictationContext capture_dictation_context();

// Keeps, in order, at most n characters from space to tilde, then trims white space at both
// ends; none when nothing is left.
std::optional<std::string> sanitize_header_ascii(std::string_view text, size_t n);

}  // namespace corvale::cloud_dictation
