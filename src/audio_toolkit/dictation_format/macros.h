#pragma once
// Spoken commands: a trigger phrase that the dictated text receives as a replacement.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::dictation_format {

struct DictationMacro {
  std::string id;  // ids beginning "builtin-" mark the shipped macros
  std::string trigger;
  std::string replacement;  // inserted literally
  bool enabled = true;
  // Unset lets the consumer decide from the replacement itself.
  std::optional<bool> noLeadingSpace;

  bool operator==(const DictationMacro&) const = default;
};

// A fresh copy of the ten shipped macros, the default of the "dictation_macros" setting.
std::vector<DictationMacro> default_dictation_macros();

// The comparison key of one word: ASCII letters lowered, then every leading and trailing
// character that is not an ASCII letter or digit removed. May be empty.
std::string normalize_trigger_word(std::string_view word);

// Applies the user's own enabled macros (never the "builtin-" ones) to finished text, longest
// trigger first, as whole words, case-insensitively; everything else is copied unchanged.
std::string apply_custom_macros_preserving_newlines(std::string_view text, const std::vector<DictationMacro>& macros);

}  // namespace corvale::audio_toolkit::dictation_format
