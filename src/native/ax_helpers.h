#pragma once
// Plain queries of the desktop around the caret: the frontmost application, the text before the
// caret and the selection of its focused field, the kind of that field, the outside window on
// top, and bringing an application forward. Stateless; safe from any thread (each call goes
// through the installed Accessibility and Workspace facilities, native/accessibility.h).
//
// Buffer rules, shared by every function that fills one: a function that fails an entry check
// leaves the buffer untouched; past them it first writes an empty string, then at most size - 1
// bytes of NUL-terminated UTF-8, cut only at a character boundary, and answers true only when at
// least one byte was written. Lengths and `max_units` count UTF-16 code units. Every failure
// (untrusted process, missing element or attribute, wrong value type) gives 0, false or an empty
// buffer; nothing else is reported.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "native/accessibility.h"

namespace corvale::native {

// The frontmost application's pid, this one included; 0 when there is none.
int32_t corvale_frontmost_application_pid();
// The frontmost application's pid; 0 when there is none or it is this process.
int32_t cv_frontmost_pid();
bool cv_frontmost_app_name(char* buffer, size_t size);
// The UTF-16 code unit just before the caret of pid's focused field; 0 when unknown.
uint16_t cv_char_before_caret(int32_t pid);
// Selects the text just before the caret when it equals `text` exactly.
bool cv_select_verified_suffix_before_caret(int32_t pid, const char* text);
// "textarea" or "input".
bool cv_focused_field_kind(int32_t pid, char* buffer, size_t size);
bool cv_text_before_caret(int32_t pid, size_t max_units, char* buffer, size_t size);
bool cv_selected_text(int32_t pid, size_t max_units, char* buffer, size_t size);
// The outside application on top: the frontmost one, else the owner of the first large window of
// a regular application; 0 when none.
int32_t cv_top_external_window_pid();
bool cv_app_name_for_pid(int32_t pid, char* buffer, size_t size);
// False when pid <= 0, no running application has it, or it has terminated.
bool cv_activate_pid(int32_t pid);

// Copies UTF-8 text into the buffer under the buffer rules. False without writing when buffer is
// null; an empty text writes the empty string and answers false.
bool copy_nsstring_utf8(std::optional<std::string_view> text, char* buffer, size_t size);

// The focused element of pid's application and its selected range; false when pid <= 0, the
// process is untrusted, or either cannot be read.
bool get_focused_element_and_range(int32_t pid, AxElement& element, AxRange& range);

}  // namespace corvale::native
