/*
 * Splits UTF-8 text into words in one forward pass, skipping the other characters between them.
 */
#include "audio_toolkit/text/scan.h"

#include "util/unicode.h"

namespace corvale::audio_toolkit::text::scan {

std::vector<Word> words(std::string_view s) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = unicode::next_code_point(s, i);
    if (!unicode::is_letter(c) && !unicode::is_number(c)) continue;
    std::size_t end = i;
    while (end < s.size()) {
      std::size_t j = end;
      char32_t d = unicode::next_code_point(s, j);
      // Marks may continue a word but not start one; "5mg/ml" gives [0, 3) and [4, 6).
      if (!unicode::is_letter(d) && !unicode::is_mark(d) && !unicode::is_number(d)) break;
      end = j;
    }
    out.push_back({at, end});
    i = end;
  }
  return out;
}

}  // namespace corvale::audio_toolkit::text::scan
