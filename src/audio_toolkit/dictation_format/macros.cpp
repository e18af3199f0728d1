/*
 * Supplies the shipped spoken commands, the key by which words are compared, and a pass that
 * applies the user's macros to finished text. That pass collects the usable macros, orders them by
 * trigger length and runs them one after another over the same string, so a later macro can also
 * match text that an earlier one inserted. A trigger whose pattern does not compile is skipped.
 */
#include "audio_toolkit/dictation_format/macros.h"

#include <algorithm>
#include <memory>

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

std::vector<DictationMacro> default_dictation_macros() {
  auto builtin = [](const char* id, const char* trigger, std::string replacement, bool enabled) {
    // The final true sets noLeadingSpace on each shipped macro.
    return DictationMacro{id, trigger, std::move(replacement), enabled, true};
  };
  return {
      builtin("builtin-new-paragraph", "new paragraph", "\n\n", true),
      builtin("builtin-new-line", "new line", "\n", true),
      builtin("builtin-bullet-point", "bullet point", "\n\u2022 ", true),
      builtin("builtin-full-stop", "full stop", ".", true),
      builtin("builtin-question-mark", "question mark", "?", true),
      builtin("builtin-exclamation-mark", "exclamation mark", "!", true),
      builtin("builtin-semicolon", "semicolon", ";", true),
      builtin("builtin-comma", "comma", ",", true),
      builtin("builtin-period", "period", ".", false),
      builtin("builtin-colon", "colon", ":", false),
  };
}

// Works on bytes, so non-ASCII letters at the edges go too while inner ones stay: "Hello," gives
// "hello", "café" gives "caf", and "--" gives an empty key.
std::string normalize_trigger_word(std::string_view word) {
  size_t begin = 0;
  size_t end = word.size();
  while (begin < end && !unicode::is_ascii_alnum(static_cast<unsigned char>(word[begin]))) ++begin;
  while (end > begin && !unicode::is_ascii_alnum(static_cast<unsigned char>(word[end - 1]))) --end;
  return unicode::ascii_lowercase(word.substr(begin, end - begin));
}

namespace {

icu::UnicodeString whole_word_pattern(std::string_view trigger) {
  std::string pattern = "(?i)\\b";
  // Going byte by byte is sound because no byte of a multi-byte UTF-8 character equals an ASCII
  // metacharacter. A trigger "a.b" becomes "a\.b" and so does not match "axb".
  for (const char c : trigger) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += "\\b";
  return icu::UnicodeString::fromUTF8(pattern);
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// Replaces every match of the pattern, left to right, with the replacement taken literally.
// Matching runs on the UTF-8 bytes themselves, so the unmatched text is copied byte for byte.
std::string replace_all_literal(const icu::RegexPattern& pattern, const std::string& text,
                                std::string_view replacement) {
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to the bytes of text without copying them, so the result is built in a
  // separate string. Being declared before the matcher, it is also destroyed after it.
  std::unique_ptr<UText, UTextCloser> input(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return text;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
  if (U_FAILURE(status)) return text;
  matcher->reset(input.get());

  std::string out;
  size_t copied = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    // For a UTF-8 UText the match positions are byte offsets, so they index text directly.
    const auto start = static_cast<size_t>(matcher->start64(status));
    const auto end = static_cast<size_t>(matcher->end64(status));
    if (U_FAILURE(status)) break;
    out.append(text, copied, start - copied);
    out.append(replacement);
    copied = end;
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::string apply_custom_macros_preserving_newlines(std::string_view text, const std::vector<DictationMacro>& macros) {
  if (text.empty()) return {};

  struct Selected {
    std::string_view trigger;
    const DictationMacro* macro;
  };
  std::vector<Selected> selected;
  for (const auto& m : macros) {
    if (!m.enabled || m.id.starts_with("builtin-")) continue;
    // The trimmed view points into the caller's macro, which stays put for the whole call.
    const auto trigger = unicode::unicode_trim(m.trigger);
    if (trigger.empty()) continue;
    selected.push_back({trigger, &m});
  }
  // Longer triggers go first so that "new line item" is replaced before "new line" can break it
  // up. Equal lengths keep their list order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Selected& a, const Selected& b) { return a.trigger.size() > b.trigger.size(); });

  std::string result(text);
  for (const auto& s : selected) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(whole_word_pattern(s.trigger), 0, status));
    if (U_FAILURE(status) || !pattern) continue;
    result = replace_all_literal(*pattern, result, s.macro->replacement);
  }
  return result;
}

}  // namespace corvale::audio_toolkit::dictation_format
