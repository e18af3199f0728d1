/*
 * Checks the cleaning of header text and the capture of dictation context against a simulated
 * desktop. The capture tests open a SimDesktopScope first, place a focused field if they need one,
 * then compare the result of a single capture call.
 */
#include "cloud/dictation_context.h"

#include <gtest/gtest.h>

#include "support/sim_desktop.h"

namespace corvale::cloud_dictation {
namespace {

using native::AxRange;
using testing::SimDesktopScope;

TEST(DictationContext, SanitizeHeaderAscii) {
  EXPECT_EQ(sanitize_header_ascii("  Chart  ", 80), "Chart");
  // The accented letter and the tab are dropped, not replaced, so the letters around them close
  // up.
  EXPECT_EQ(sanitize_header_ascii("Ch\u00e9rt\tX", 80), "ChrtX");
  EXPECT_EQ(sanitize_header_ascii("\u00e9\u00e8", 80), std::nullopt);
  EXPECT_EQ(sanitize_header_ascii("abcd ef", 5), "abcd");  // cut to 5, then trimmed
  EXPECT_EQ(sanitize_header_ascii("", 80), std::nullopt);
}

TEST(DictationContext, EmptyWhileThisApplicationIsFrontmost) {
  SimDesktopScope scope;
  EXPECT_EQ(capture_dictation_context(), DictationContext{});
}

TEST(DictationContext, ReadsTheFocusedFieldOfTheFrontmostApplication) {
  SimDesktopScope scope;
  std::string before(500, 'a');
  // Index 259 is the last character outside the expected window: 500 - 260 leaves 240 characters.
  // The "b" marks it, so a window one character too long would show.
  before.replace(259, 1, "b");
  scope.chart_field(before + "SEL", AxRange{500, 3});
  auto context = capture_dictation_context();
  EXPECT_EQ(context.app_name, "Chart");
  EXPECT_EQ(context.field_kind, "textarea");
  EXPECT_EQ(context.text_before_caret, before.substr(260));
  EXPECT_EQ(context.selected_text, "SEL");
  EXPECT_EQ(context.pid, 4242);
}

TEST(DictationContext, BlankOrMissingTextsAreAbsentAndLongNamesCut) {
  SimDesktopScope scope;
  const std::string long_name(79, 'N');
  // The name is 79 + 2 = 81 characters, so a cut to 80 ends on the space.
  SimDesktopScope::desktop().focus_new_field(long_name + " Z", "b", 4242, "AXTextField", "   x", AxRange{0, 3});
  auto context = capture_dictation_context();
  EXPECT_EQ(context.app_name, long_name);  // 80 kept, the trailing space trimmed
  EXPECT_EQ(context.field_kind, "input");
  EXPECT_FALSE(context.text_before_caret);  // caret at the start
  EXPECT_FALSE(context.selected_text);      // only spaces
  EXPECT_EQ(context.pid, 4242);
}

}  // namespace
}  // namespace corvale::cloud_dictation
