#include "util/unicode.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

namespace corvale::unicode {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

// Validity and the lossy reading share one table: the offset where the text stops being UTF-8 and
// the text with each maximal ill-formed subpart made one U+FFFD.
TEST(Unicode, ValidityAndLossyReading) {
  struct Case {
    std::string bytes;
    std::optional<size_t> invalid_at;
    std::string lossy;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"/models/ggml-small.bin", std::nullopt, "/models/ggml-small.bin"},
      {"mod\xC3\xA8les \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, "mod\xC3\xA8les \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // edges
      {"\xEF\xBF\xBD", std::nullopt, "\xEF\xBF\xBD"},  // a real U+FFFD is text like any other
      {"ok \xC3\x28", 3, "ok " + repeat_fffd(1) + "("},
      {"a\x80z", 1, "a" + repeat_fffd(1) + "z"},  // a continuation byte with no lead
      {"/a\xFFz", 2, "/a" + repeat_fffd(1) + "z"},
      {"\xC0\xAF", 0, repeat_fffd(2)},  // overlong: C0 never starts a sequence
      {"\xC1\xBF", 0, repeat_fffd(2)},
      {"\xE0\x80\xAF", 0, repeat_fffd(3)},
      {"\xF0\x80\x80\xAF", 0, repeat_fffd(4)},
      {"\xED\xA0\x80", 0, repeat_fffd(3)},  // a surrogate
      {"x\xED\xBF\xBF", 1, "x" + repeat_fffd(3)},
      {"\xF4\x90\x80\x80", 0, repeat_fffd(4)},  // past U+10FFFF
      {"\xF5\x80", 0, repeat_fffd(2)},
      {"/cut\xE2\x82", 4, "/cut" + repeat_fffd(1)},  // a truncated ending is one
      {"x\xF0\x9F\x98", 1, "x" + repeat_fffd(1)},
      {"\xE2\x82/", 0, repeat_fffd(1) + "/"},
      {"\xF0\x9F\x98\x80\xF4\x90\x80\x80", 4, "\xF0\x9F\x98\x80" + repeat_fffd(4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.invalid_at) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.invalid_at) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
    // Decoding reads the same subparts: re-encoding what it gives is the lossy reading.
    std::string encoded;
    for (char32_t cp : to_code_points(c.bytes)) append_utf8(encoded, cp);
    EXPECT_EQ(encoded, c.lossy) << c.bytes;
    EXPECT_EQ(code_point_count(c.bytes), to_code_points(c.bytes).size()) << c.bytes;
  }
}

TEST(Unicode, DecodesBackwardAsForward) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 z";
  EXPECT_EQ(to_code_points(text), (std::u32string{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U' ', U'z'}));
  // Backward, an ill-formed run splits into the same subparts as forward.
  for (std::string_view t :
       {std::string_view(text), std::string_view("a\xE2\x82z\xC0\xAF\xE2\x82\xE2\x82\xF0\x9F\x98")}) {
    std::u32string backward;
    for (size_t pos = t.size(); pos > 0;) backward.push_back(prev_code_point(t, pos));
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, to_code_points(t)) << t;
  }

  const std::pair<std::string_view, char32_t> endings[] = {
      {"", 0}, {"abc", U'c'}, {"caf\xC3\xA9", U'\u00E9'}, {"\xF0\x9F\x98\x80", U'\U0001F600'}, {"a\xE2\x82", U'\uFFFD'},
  };
  for (const auto& [t, last] : endings) EXPECT_EQ(last_code_point(t), last) << t;
}

TEST(Unicode, EncodesAndReplacesWhatIsNoCodePoint) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'a', "a"},
      {U'\u00E9', "\xC3\xA9"},
      {U'\u20AC', "\xE2\x82\xAC"},
      {U'\U0001F600', "\xF0\x9F\x98\x80"},
      {char32_t{0xD800}, kFffd},
      {char32_t{0x110000}, kFffd},
  };
  for (const auto& [c, utf8] : cases) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, utf8) << static_cast<uint32_t>(c);
  }
}

TEST(Unicode, BoundaryBeforeAnOffset) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a, é at 1..2, € at 3..5
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {40, 6}};
  for (const auto& [at, boundary] : cases) EXPECT_EQ(utf8_boundary_at_or_before(text, at), boundary) << at;
}

TEST(Unicode, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const std::u32string expected =
      U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
      U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
  std::u32string found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  std::u32string ascii;
  for (char32_t c = 0; c < 0x80; ++c) {
    if (is_ascii_white_space(c)) ascii.push_back(c);
  }
  EXPECT_EQ(ascii, U"\t\n\v\f\r ");
}

TEST(Unicode, CharacterProperties) {
  struct Case {
    char32_t c;
    bool letter, mark, number, alphabetic, word;
  };
  const Case cases[] = {
      {U'a', true, false, false, true, true},         {U'Z', true, false, false, true, true},
      {U'7', false, false, true, false, true},        {U'_', false, false, false, false, true},
      {U'-', false, false, false, false, false},      {U'\u00E9', true, false, false, true, true},
      {U'\u4E2D', true, false, false, true, true},    // a CJK ideograph
      {U'\u0301', false, true, false, false, true},   // COMBINING ACUTE ACCENT
      {U'\u0663', false, false, true, false, true},   // ARABIC-INDIC DIGIT THREE
      {U'\u00B2', false, false, true, false, false},  // SUPERSCRIPT TWO: a number, not \w
      {U'\u00BD', false, false, true, false, false},  // VULGAR FRACTION ONE HALF
      {U'\u2163', false, false, true, true, true},    // ROMAN NUMERAL FOUR
      {U'\u200D', false, false, false, false, true},  // ZERO WIDTH JOINER
      {U'\u203F', false, false, false, false, true},  // UNDERTIE: connector punctuation
      {U'\uFFFD', false, false, false, false, false}, {U'\U0001F600', false, false, false, false, false},  // an emoji
  };
  for (const auto& c : cases) {
    const auto cp = static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_letter(c.c), c.letter) << cp;
    EXPECT_EQ(is_mark(c.c), c.mark) << cp;
    EXPECT_EQ(is_number(c.c), c.number) << cp;
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << cp;
    EXPECT_EQ(is_word_char(c.c), c.word) << cp;
  }
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(unicode_lowercase("MiXeD 123"), "mixed 123");
  EXPECT_EQ(unicode_lowercase("\xC3\x80\xC3\x89 STRA\xC3\x9F"
                              "E"),
            "\xC3\xA0\xC3\xA9 stra\xC3\x9F"
            "e");
  EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i\xCC\x87");  // İ: the root locale keeps the dot
  EXPECT_EQ(unicode_uppercase("stra\xC3\x9F"
                              "e"),
            "STRASSE");  // one code point, two letters
  EXPECT_EQ(unicode_uppercase("mixed 123"), "MIXED 123");
  EXPECT_EQ(ascii_lowercase("\xC3\x80"
                            "B-Z"),
            "\xC3\x80"
            "b-z");  // only A-Z change
  const std::tuple<std::string_view, std::string_view, bool> folds[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"DEFAULT", "default", true},
      {"defaul", "default", false},
      {"a-b", "a_b", false},
      {"\xC4", "\xE4", false},  // bytes past ASCII never fold, whatever the C locale says
      {"\xC3\x80", "\xC3\xA0", false},
  };
  for (const auto& [a, b, equal] : folds) EXPECT_EQ(ascii_iequals(a, b), equal) << a << " / " << b;
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("plain\t~"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

// The ASCII trim drops the six C white-space bytes; the Unicode trim drops White_Space code points.
TEST(Unicode, TrimsKeepTheirOwnSets) {
  struct Case {
    std::string_view text, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\t\n\v\f\r x \r\n", "x", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},   // NBSP, IDEOGRAPHIC SPACE
      {"\xC2\x85x\xE2\x80\xA8 ", "\xC2\x85x\xE2\x80\xA8", "x"},  // NEL, LINE SEPARATOR
      {"\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},                   // separators are no white space
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // ZWSP, BOM
      {"\xC0\xA0x", "\xC0\xA0x", "\xC0\xA0x"},      // an overlong space is not a space
      {" x \xE2\x80", "x \xE2\x80", "x \xE2\x80"},  // an ill-formed ending stops the trim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_trim(c.text), c.ascii) << c.text;
    EXPECT_EQ(unicode_trim(c.text), c.unicode) << c.text;
  }
  EXPECT_EQ(unicode_trim_start("\xE3\x80\x80 a "), "a ");
  EXPECT_EQ(unicode_trim_end("\xE3\x80\x80 a \xE3\x80\x80"), "\xE3\x80\x80 a");
  // A subset trims only its own bytes, at the ends asked for.
  EXPECT_EQ(ascii_trim("\n\t a \t\n", " \t"), "\n\t a \t\n");
  EXPECT_EQ(ascii_trim(" \ta\t ", " \t"), "a");
  EXPECT_EQ(ascii_trim_end(ascii_trim_start(" \r\nv \r\n", " \t"), " \t\r\n"), "\r\nv");
}

TEST(Unicode, SplitsAtTheirOwnWhiteSpace) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Parts ascii, unicode;
  };
  const Case cases[] = {
      {"", {}, {}},
      {" \t\n ", {}, {}},
      {"GET   /callback?x HTTP/1.1\r", {"GET", "/callback?x", "HTTP/1.1"}, {"GET", "/callback?x", "HTTP/1.1"}},
      {" a\xC2\xA0"
       "b\xE3\x80\x80"
       "c ",
       {"a\xC2\xA0"
        "b\xE3\x80\x80"
        "c"},
       {"a", "b", "c"}},
      {"a\xFF"
       "b\vc",
       {"a\xFF"
        "b",
        "c"},
       {"a\xFF"
        "b",
        "c"}},  // bad bytes stay in their part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_split(c.text), c.ascii) << c.text;
    EXPECT_EQ(unicode_split(c.text), c.unicode) << c.text;
  }
}

}  // namespace
}  // namespace corvale::unicode
