/*
 * Checks that a blank is put after punctuation stuck between two words, while numbers,
 * abbreviations, domains and file names keep their form.
 */
#include "audio_toolkit/dictation_format/punctuation.h"

#include <gtest/gtest.h>

namespace corvale::audio_toolkit::dictation_format {
namespace {

TEST(NormalizeGluedPunctuation, Examples) {
  // Whitespace runs, line breaks and no-break spaces included, shrink to one blank and vanish at
  // the ends. "example.com." stays whole because only punctuation follows the ending, but in
  // "example.com,and" more text follows, so both marks get a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello.World", "Hello. World"},
      {"ok?Yes", "ok? Yes"},
      {"wow!Great", "wow! Great"},
      {"word.next", "word. next"},
      {"Dr.smith", "Dr. smith"},
      {"a,b", "a, b"},
      {"one,two;three", "one, two; three"},
      {"3,000", "3,000"},
      {"x,1", "x,1"},
      {"3.5mg", "3.5mg"},
      {"Sept.15", "Sept.15"},
      {"e.g.", "e.g."},
      {"i.e.", "i.e."},
      {"U.S.A.", "U.S.A."},
      {"A.B", "A.B"},
      {"x.yz", "x.yz"},
      {"ab.c", "ab.c"},
      {"a.Bc", "a. Bc"},
      {"example.org", "example.org"},
      {"example.com.", "example.com."},
      {"file.PDF,", "file.PDF,"},
      {"example.com,and", "example. com, and"},
      {"(hello.World)", "(hello. World)"},
      {"first line\nsecond   line", "first line second line"},
      {"", ""},
      {" \t\u00a0\n", ""},
      {"é.Bon", "é.Bon"},  // the letter before the mark must be ASCII
      {",ab", ",ab"},      // never after the first character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_glued_punctuation(in), out) << in;
}

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
