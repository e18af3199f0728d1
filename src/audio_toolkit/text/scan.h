#pragma once
// Small Unicode scanning helpers shared by the transcript tools and the medical vocabulary. They
// walk UTF-8 in place, so ranges found here are byte ranges of the caller's text; malformed bytes
// are passed over one at a time as U+FFFD and never stop a scan.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::text::scan {

// The code point at byte i; moves i past it.
char32_t next(std::string_view s, std::size_t& i);
// The code point that ends just before byte i; moves i to its first byte.
char32_t prev(std::string_view s, std::size_t& i);

bool is_white_space(char32_t c);  // the White_Space property
bool is_letter(char32_t c);       // general category L
bool is_mark(char32_t c);         // general category M
bool is_numeric(char32_t c);      // general category N: digits, ², ½, Roman numerals
bool is_word_char(char32_t c);    // the \w of Unicode regular expressions

bool has_numeric(std::string_view s);
std::size_t char_count(std::string_view s);

// Full Unicode lower-casing, independent of locale.
std::string to_lower(std::string_view s);

std::string_view trim(std::string_view s);
std::vector<std::string_view> split_white_space(std::string_view s);

// One word: a letter or number followed by letters, marks and numbers.
struct Word {
  std::size_t begin;
  std::size_t end;
};
std::vector<Word> words(std::string_view s);

}  // namespace corvale::audio_toolkit::text::scan
