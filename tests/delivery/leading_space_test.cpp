/*
 * Checks the two halves of the decision to put a space before inserted text: what stands before
 * the caret in the focused field, and how the text itself begins.
 */
#include "delivery/leading_space.h"

#include <gtest/gtest.h>

#include "support/sim_desktop.h"

namespace corvale::leading_space {
namespace {

using native::AxRange;
using testing::SimDesktopScope;

TEST(LeadingSpace, ByTheCharacterBeforeTheCaret) {
  SimDesktopScope scope;
  struct Case {
    const char* value;
    int64_t caret;
    bool space;
  };
  const Case cases[] = {
      {"see (", 5, false}, {"a", 1, true},     {"", 0, false},        {"abc", 0, false}, {"x 😀", 4, false},
      {"a ", 2, false},    {"\"", 1, false},   {"'", 1, false},       {"/", 1, false},   {"[", 1, false},
      {"{", 1, false},     {"done.", 5, true}, {"a\u00a0", 2, false},
  };
  for (const auto& c : cases) {
    // The zero length makes this a bare caret. With "done." and caret 5 the character before it is
    // the full stop, which wants a space; at caret 0 nothing stands before it.
    scope.chart_field(c.value, AxRange{c.caret, 0});
    EXPECT_EQ(needs_leading_space(4242), c.space) << c.value << " @" << c.caret;
  }
  EXPECT_FALSE(needs_leading_space(31337));  // no such application
}

TEST(LeadingSpace, ByTheFirstCharacterOfTheText) {
  // The last entry begins with an em space, so white space outside ASCII also counts as a space
  // already present.
  for (const char* text : {",", ".", "!", "?", ":", ";", ")", "]", "}", " x", "\u2003x"})
    EXPECT_FALSE(should_prepend_space(true, text)) << text;
  for (const char* text : {"word", "(aside", "é", "1"}) {
    EXPECT_TRUE(should_prepend_space(true, text)) << text;
    EXPECT_FALSE(should_prepend_space(false, text)) << text;
  }
}

}  // namespace
}  // namespace corvale::leading_space
