#pragma once
// Word scanning for the transcript tools and the medical vocabulary. It walks UTF-8 in place, so
// the ranges found are byte ranges of the caller's text; malformed bytes are passed over as U+FFFD
// and never stop a scan. The character tests themselves live in util/unicode.h.
#include <cstddef>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::text::scan {

// One word: a letter or number followed by letters, marks and numbers.
struct Word {
  std::size_t begin;
  std::size_t end;
};
std::vector<Word> words(std::string_view s);

}  // namespace corvale::audio_toolkit::text::scan
