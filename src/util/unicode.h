#pragma once
// The one home of UTF-8 and Unicode character handling: decoding forward and backward, encoding,
// validity, the character properties the text tools test, case mapping, trimming and splitting.
// Pure functions, safe from any thread; no state, no locks.
//
// Ill-formed UTF-8 never throws. A decoder reads each maximal ill-formed subpart (the longest
// start of a valid sequence that cannot be completed, or else one byte) as U+FFFD and moves past
// it, so callers that copy byte ranges keep the input unchanged, and lossy_utf8 gives the
// replacement that the Unicode Standard recommends.
//
// Naming: a predicate named after a Unicode property tests that property for any code point; an
// `is_ascii_` predicate tests the ASCII class only. Functions over text say which set they use:
// `ascii_` (bytes, ASCII only) or `unicode_` (code points).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::unicode {

namespace detail {
char32_t next_multibyte(std::string_view text, size_t& pos);
bool is_white_space_beyond_ascii(char32_t c);
}  // namespace detail

// ---------------------------------------------------------------- decoding and encoding

// The code point at byte offset pos (pos < text.size()); moves pos past it.
inline char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return detail::next_multibyte(text, pos);
}

// The code point that ends just before byte offset pos (pos > 0); moves pos to its first byte.
char32_t prev_code_point(std::string_view text, size_t& pos);

// The code point that ends the text, U+FFFD for an ill-formed ending, 0 for empty text.
char32_t last_code_point(std::string_view text);

std::u32string to_code_points(std::string_view text);
size_t code_point_count(std::string_view text);

// Appends c as UTF-8; a surrogate or a value past U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The largest offset <= at that does not fall on a continuation byte (text.size() for at past it).
size_t utf8_boundary_at_or_before(std::string_view text, size_t at);

// ---------------------------------------------------------------- validity

// The offset of the first byte of the first ill-formed sequence, or none for well-formed UTF-8.
// Overlong forms, surrogates, values past U+10FFFF and truncated endings are all ill-formed.
std::optional<size_t> first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

// The text with every maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline bool is_ascii(std::string_view text) {
  unsigned char seen = 0;  // no early exit: the words tested are short and the loop stays branch-free
  for (const char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

// ---------------------------------------------------------------- properties

inline bool is_ascii_white_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }

// The White_Space property.
inline bool is_white_space(char32_t c) {
  return c < 0x80 ? is_ascii_white_space(c) : detail::is_white_space_beyond_ascii(c);
}
bool is_letter(char32_t c);      // general category L
bool is_mark(char32_t c);        // general category M
bool is_number(char32_t c);      // general category N: digits, ², ½, Roman numerals
bool is_alphabetic(char32_t c);  // the Alphabetic property: letters, letter numbers, some marks
bool is_word_char(char32_t c);   // the \w of Unicode regular expressions

// ---------------------------------------------------------------- case mapping

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
std::string ascii_lowercase(std::string_view text);
// Equal but for the case of A-Z; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full case mapping under the root locale (one code point may become several).
std::string unicode_lowercase(std::string_view text);
std::string unicode_uppercase(std::string_view text);

// ---------------------------------------------------------------- trimming and splitting

inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\r\f\v";

// Trims the bytes in `chars`, which must be ASCII: the whole ASCII white space or a subset of it.
std::string_view ascii_trim(std::string_view text, std::string_view chars = kAsciiWhiteSpace);
std::string_view ascii_trim_start(std::string_view text, std::string_view chars = kAsciiWhiteSpace);
std::string_view ascii_trim_end(std::string_view text, std::string_view chars = kAsciiWhiteSpace);

// Trims code points with the White_Space property.
std::string_view unicode_trim(std::string_view text);
std::string_view unicode_trim_start(std::string_view text);
std::string_view unicode_trim_end(std::string_view text);
// unicode_trim's text as a string of its own, for a result that outlives the text it came from.
std::string unicode_trimmed(std::string_view text);

// The text split at runs of white space, without empty parts.
std::vector<std::string_view> ascii_split(std::string_view text);    // at " \t\n\r\f\v"
std::vector<std::string_view> unicode_split(std::string_view text);  // at White_Space

}  // namespace corvale::unicode
