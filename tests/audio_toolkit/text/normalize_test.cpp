#include "audio_toolkit/text/normalize.h"

#include <gtest/gtest.h>

using corvale::audio_toolkit::text::normalize_transcript;

TEST(NormalizeTranscript, RepairsSpacingAroundPunctuationAndContractions) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello , world .", "Hello, world."},
      {"Pressure 120 / 80 , pulse 72 .", "Pressure 120 / 80, pulse 72."},
      {"Take 2 . 5 mg", "Take 2 . 5 mg"},
      {"At 10 : 30 today", "At 10 : 30 today"},
      {"Dose 5 .", "Dose 5."},
      {"It \u2019s fine , isn 't it ?", "It\u2019s fine, isn't it?"},
      {"I ' m here", "I'm here"},
      {"  done .  ", "done."},
      {"we 're they 've she 'll he 'd", "we're they've she'll he'd"},
      // Blanks before ; and ! always go, even between digits.
      {"1 ; 2", "1; 2"},
      {"3 ! 4", "3! 4"},
      // The digit exception looks past any white space after the mark, and knows other numerals.
      {"2 ,  5", "2 ,  5"},
      {"\u00BD . \u00B2", "\u00BD . \u00B2"},
      {"\u0663 . \u0664", "\u0663 . \u0664"},
      // Full-width marks attach and never get the digit exception.
      {"\u4F60\u597D \uFF0C\u4E16\u754C \u3002", "\u4F60\u597D\uFF0C\u4E16\u754C\u3002"},
      {"1 \uFF0C2", "1\uFF0C2"},
      {"a \u3001b \uFF01 c \uFF1F", "a\u3001b\uFF01 c\uFF1F"},
      // A mark at the start has nothing before it.
      {"   . x", ". x"},
      // Only space and tab are blanks.
      {"word\n.", "word\n."},
      {"word\u00A0.", "word\u00A0."},
      {"a \t \t, b", "a, b"},
      {"a , , b", "a,, b"},
      // A contraction needs a blank before the apostrophe and a word boundary after the suffix.
      {"don 'tell", "don 'tell"},
      {"don' t", "don' t"},
      {"rock 'n roll", "rock 'n roll"},
      {"it 'S", "it 'S"},
      {"caf\u00E9 's", "caf\u00E9's"},
      {"x 's1", "x 's1"},
      {"", ""},
      {" \t \u3000 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_transcript(in), out) << '"' << in << '"';
}

TEST(NormalizeTranscript, PassesMalformedBytesThroughUntouched) {
  const std::string broken = "ok \xC3 , then \xFF ok";
  EXPECT_EQ(normalize_transcript(broken), "ok \xC3, then \xFF ok");
}
