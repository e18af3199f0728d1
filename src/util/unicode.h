#pragma once
// Small UTF-8 helpers for the text tools: code-point decoding, Unicode White_Space trimming and
// splitting, and full Unicode upper-casing. Ill-formed UTF-8 never throws: each bad byte decodes
// as U+FFFD and is skipped over, so callers that copy byte ranges keep the input unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::unicode_util {

// Decodes the code point at byte offset pos and advances pos past it.
char32_t next_code_point(std::string_view text, size_t& pos);

// The code point that ends the text, U+FFFD for an ill-formed ending, 0 for empty text.
char32_t last_code_point(std::string_view text);

std::u32string to_code_points(std::string_view text);
void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);
bool is_letter(char32_t c);      // general category L*
bool is_number(char32_t c);      // general category N*
bool is_alphabetic(char32_t c);  // the Alphabetic property (letters, letter numbers, some marks)

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The text split at runs of white space, without empty parts.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode upper case under the root locale (one code point may become several).
std::string to_upper(std::string_view text);
// Full Unicode lower case under the root locale.
std::string to_lower(std::string_view text);

inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c); }
inline bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ascii_lowercase(std::string_view text);

}  // namespace corvale::audio_toolkit::unicode_util
