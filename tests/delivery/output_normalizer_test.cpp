/*
 * Checks the repair of punctuation in generated text whose UTF-8 bytes were read as a single-byte
 * encoding. The table covers the known sequences, a second list covers text that must pass
 * unchanged, and the last test goes through the command dispatcher to include argument checking.
 */
#include "delivery/output_normalizer.h"

#include <gtest/gtest.h>

#include "support/test_app.h"

using corvale::output_normalizer::normalize_generated_content;
using corvale::output_normalizer::normalize_generated_output;

TEST(NormalizeGeneratedOutput, RepairsEachMisdecodedSequence) {
  // A right single quote is E2 80 99 in UTF-8. Read as Windows-1252 these bytes give the first
  // row, and read as Latin-1 they give the row ending in U+0099; both become a plain apostrophe.
  const std::pair<const char*, const char*> rows[] = {
      {"\u00E2\u20AC\u2122", "'"},   {"\u00E2\u20AC\u02DC", "'"},  {"\u00E2\u20AC\u0153", "\""},
      {"\u00E2\u20AC\u009D", "\""},  {"\u00E2\u20AC\u201C", "-"},  {"\u00E2\u20AC\u201D", "-"},
      {"\u00E2\u20AC\u00A6", "..."}, {"\u00C2\u00A0", " "},        {"\u00E2\u0080\u0098", "'"},
      {"\u00E2\u0080\u0099", "'"},   {"\u00E2\u0080\u009C", "\""}, {"\u00E2\u0080\u009D", "\""},
      {"\u00E2\u0080\u0093", "-"},   {"\u00E2\u0080\u0094", "-"},  {"\u00E2\u0080\u00A6", "..."},
  };
  for (const auto& [from, to] : rows) {
    // Each sequence occurs twice, so replacing just the first one would fail.
    EXPECT_EQ(normalize_generated_output(std::string("a") + from + "b" + from), std::string("a") + to + "b" + to)
        << from;
  }
  EXPECT_EQ(normalize_generated_output("\u00E2\u20AC\u0153Take it\u00E2\u20AC\u009D \u00E2\u20AC\u201C twice"),
            "\"Take it\" - twice");
}

TEST(NormalizeGeneratedOutput, LeavesEverythingElseAlone) {
  // Proper curly quotes and dashes are not turned into ASCII, and a sequence that is cut short or
  // interrupted is no match.
  const char* unchanged[] = {
      "",
      "plain text",
      "It\u2019s \u2014 fine\u00A0here \u2026",  // correctly encoded typography
      "\u00E2\u20AC \u2122",                     // split by a space
      "\u00C2 \u00A0",
      "\u00E2\u20AC",
  };
  for (const char* text : unchanged) EXPECT_EQ(normalize_generated_output(text), text);
}

TEST(NormalizeGeneratedContent, AnswersTheRepairedText) {
  EXPECT_EQ(normalize_generated_content("It\u00E2\u20AC\u2122s"), "It's");
}

TEST(NormalizeGeneratedContentCommand, AnswersThroughTheDispatcher) {
  corvale::testing::TestApp t;
  auto fixed = t.invoke("normalize_generated_content", {{"content", "It\u00E2\u20AC\u2122s"}});
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(*fixed, "It's");
  // A number fails while the arguments are decoded, so the caller gets an error naming the
  // argument and the command instead of a result.
  auto wrong = t.invoke("normalize_generated_content", {{"content", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with(
      "invalid args `content` for command `normalize_generated_content`: invalid type:"))
      << wrong.error().message;
}
