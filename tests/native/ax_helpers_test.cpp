/*
 * Checks the C-style helpers that read and change the focused field, name the frontmost
 * application and pick or activate a process, all against a simulated desktop. A test puts a
 * field, application or window on that desktop, calls a helper with a pid and a buffer, and then
 * looks at the result, the buffer or the desktop's own record. Text positions are counted in
 * UTF-16 units while the buffers hold UTF-8, which is why many texts contain an emoji. The field
 * readers depend on the desktop's trust flag, which some tests switch off after setting up the
 * field.
 */
#include "native/ax_helpers.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/sim_desktop.h"

namespace corvale::native {
namespace {

using testing::SimDesktopScope;

struct AxHelpersTest : ::testing::Test {
  SimDesktopScope scope;
  SimDesktop& desktop = SimDesktopScope::desktop();

  // The buffer starts full of 'x', so a failure that wrote an empty string can be told from one
  // that wrote nothing, which is reported as "<untouched>". size must be at least 1, since the
  // first byte is read.
  std::string text_before(int32_t pid, size_t max_units, size_t size, bool* ok = nullptr) {
    std::string buffer(size, 'x');
    const bool r = cv_text_before_caret(pid, max_units, buffer.data(), size);
    if (ok) *ok = r;
    return r || buffer[0] == '\0' ? std::string(buffer.c_str()) : std::string("<untouched>");
  }
};

TEST_F(AxHelpersTest, CopyCutsOnlyAtCharacterBoundaries) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // One byte has room for the terminator alone: the copy fails but still leaves an empty string.
  EXPECT_FALSE(copy_nsstring_utf8(std::string_view("abc"), buffer, 1));
  EXPECT_EQ(buffer[0], '\0');
  // "a" then "é" (2 bytes) then "😀" (4 bytes): with 6 bytes of room only "aé" fits whole.
  EXPECT_TRUE(copy_nsstring_utf8(std::string_view("aé😀"), buffer, 6));
  EXPECT_STREQ(buffer, "aé");
  // The text is 1 + 2 + 4 = 7 bytes, so with the terminator it fills the 8 exactly.
  EXPECT_TRUE(copy_nsstring_utf8(std::string_view("aé😀"), buffer, 8));
  EXPECT_STREQ(buffer, "aé😀");
  // Empty text counts as a failure, yet the old contents are still replaced by an empty string.
  EXPECT_FALSE(copy_nsstring_utf8(std::string_view(""), buffer, 8));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_FALSE(copy_nsstring_utf8(std::nullopt, buffer, 8));
}

TEST_F(AxHelpersTest, FrontmostPidAndNameLeaveThisApplicationOut) {
  char name[64] = "untouched";
  // With this application in front the two functions differ: cv_frontmost_pid answers 0, the other
  // one gives our own pid. The name lookup then fails and leaves the caller's buffer as it was.
  EXPECT_EQ(cv_frontmost_pid(), 0);
  EXPECT_EQ(corvale_frontmost_application_pid(), desktop.own_pid());
  EXPECT_FALSE(cv_frontmost_app_name(name, sizeof name));
  EXPECT_STREQ(name, "untouched");

  scope.chart_field();
  EXPECT_EQ(cv_frontmost_pid(), 4242);
  ASSERT_TRUE(cv_frontmost_app_name(name, sizeof name));
  EXPECT_STREQ(name, "Chart");
  // Without a localized name the bundle identifier stands in.
  desktop.add_app(RunningApp{.pid = 4242, .name = "", .bundle_id = "com.example.chart"});
  ASSERT_TRUE(cv_app_name_for_pid(4242, name, sizeof name));
  EXPECT_STREQ(name, "com.example.chart");
  // No application was added under pid 77.
  EXPECT_FALSE(cv_app_name_for_pid(77, name, sizeof name));
}

TEST_F(AxHelpersTest, TextBeforeCaretCountsUtf16UnitsAndIgnoresTheSelectionLength) {
  // The 'b' at 260 marks where the last 240 of 500 units begin, so a window that is off by one
  // shows in the text and not just in its length.
  std::string long_text(500, 'a');
  long_text.replace(260, 1, "b");
  scope.chart_field(long_text, AxRange{500, 0});
  bool ok = false;
  auto text = text_before(4242, 240, 976, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(text.size(), 240u);
  EXPECT_EQ(text, long_text.substr(260));

  // A surrogate pair counts two units; the selection's length plays no part.
  SimDesktopScope::desktop().focus_new_field("Chart", "com.example.chart", 4242, "AXTextField", "x😀yz", AxRange{3, 2});
  // In "x😀yz" the pair takes units 1 and 2, so the caret at 3 stands right after it. A limit of 2
  // then gives the whole emoji.
  EXPECT_EQ(text_before(4242, 240, 976), "x😀");
  EXPECT_EQ(text_before(4242, 2, 976), "😀");
  // The caret at the start gives nothing.
  scope.chart_field("abc", AxRange{0, 0});
  text_before(4242, 240, 976, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(AxHelpersTest, SecureFieldsGiveNeitherTextNorSelectionButStillAKind) {
  auto window = desktop.add_window(4242);
  desktop.add_app(RunningApp{.pid = 4242, .name = "Chart", .bundle_id = "com.example.chart"});
  // The selection {2, 3} would be "cre" in an ordinary field, so it is the secure subrole that
  // makes the text helpers refuse. The kind reveals nothing typed and is still given.
  auto field = desktop.add_element(4242, {.role = "AXTextField",
                                          .subrole = "AXSecureTextField",
                                          .value = "secret",
                                          .selection = {2, 3},
                                          .window = window});
  desktop.focus_element(field);
  desktop.set_frontmost(4242);
  char buffer[64];
  EXPECT_FALSE(cv_text_before_caret(4242, 240, buffer, sizeof buffer));
  EXPECT_FALSE(cv_selected_text(4242, 4000, buffer, sizeof buffer));
  ASSERT_TRUE(cv_focused_field_kind(4242, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "input");
}

TEST_F(AxHelpersTest, SelectedTextKeepsItsSpacesUnlessItIsOnlySpace) {
  char buffer[64];
  scope.chart_field("a  \n b", AxRange{1, 3});
  // The selected units are two spaces and a newline, which counts as no selection.
  EXPECT_FALSE(cv_selected_text(4242, 4000, buffer, sizeof buffer));
  scope.chart_field("x  yz", AxRange{1, 3});
  ASSERT_TRUE(cv_selected_text(4242, 4000, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "  y");
  // The limit of 2 cuts "  y" to two spaces and the call still succeeds, so the only-space test
  // looks at the selection before it is cut.
  ASSERT_TRUE(cv_selected_text(4242, 2, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "  ");
}

TEST_F(AxHelpersTest, FieldKindByRole) {
  const std::pair<const char*, const char*> cases[] = {
      {"AXTextArea", "textarea"}, {"AXWebArea", "textarea"},  {"AXTextField", "input"},
      {"AXComboBox", "input"},    {"AXSearchField", "input"}, {"AXButton", nullptr},
  };
  // A null kind means that the role is no text field and the call must fail.
  for (auto [role, kind] : cases) {
    scope.chart_field("", {}, 4242, role);
    char buffer[32];
    EXPECT_EQ(cv_focused_field_kind(4242, buffer, sizeof buffer), kind != nullptr) << role;
    if (kind) {
      EXPECT_STREQ(buffer, kind) << role;
    }
  }
  desktop.set_trusted(false);
  char buffer[32];
  EXPECT_FALSE(cv_focused_field_kind(4242, buffer, sizeof buffer));
}

TEST_F(AxHelpersTest, CharBeforeCaret) {
  scope.chart_field("(a😀", AxRange{1, 0});
  EXPECT_EQ(cv_char_before_caret(4242), u'(');
  scope.chart_field("(a😀", AxRange{4, 0});
  // The result is one UTF-16 unit, not a character: 😀 is D83D DE00, and the caret at 4 follows the
  // second half.
  EXPECT_EQ(cv_char_before_caret(4242), 0xDE00);  // the low half of the pair
  scope.chart_field("abc", AxRange{0, 0});
  // Zero stands for "no character", both at the start of the text and for a process that is not
  // there.
  EXPECT_EQ(cv_char_before_caret(4242), 0);
  EXPECT_EQ(cv_char_before_caret(999), 0);
}

TEST_F(AxHelpersTest, SelectVerifiedSuffix) {
  auto field = scope.chart_field("hello world", AxRange{11, 0});
  // The text before the caret must match the suffix; a mismatch changes nothing, so the next call
  // still finds the caret at 11.
  EXPECT_FALSE(cv_select_verified_suffix_before_caret(4242, "planet"));
  EXPECT_TRUE(cv_select_verified_suffix_before_caret(4242, "world"));
  // "world" is 5 units ending at the caret, 11, so the selection starts at 6.
  EXPECT_EQ(desktop.selection_of(field), (AxRange{6, 5}));
  // With something selected already nothing is done.
  EXPECT_FALSE(cv_select_verified_suffix_before_caret(4242, "d"));
  EXPECT_EQ(desktop.selection_of(field), (AxRange{6, 5}));
  EXPECT_FALSE(cv_select_verified_suffix_before_caret(4242, ""));
}

TEST_F(AxHelpersTest, TopExternalWindowSkipsSmallForeignLayerAndBackgroundWindows) {
  const int32_t own = desktop.own_pid();
  desktop.add_app(RunningApp{.pid = 10, .name = "Chart"});
  desktop.add_app(RunningApp{.pid = 11, .name = "Helper", .policy = ActivationPolicy::Accessory});
  desktop.add_app(RunningApp{.pid = 12, .name = "Small"});
  desktop.add_app(RunningApp{.pid = 13, .name = "Menu"});
  (void)desktop.add_window(10, {.layer = 0, .width = 900, .height = 700});
  (void)desktop.add_window(11, {.layer = 0, .width = 900, .height = 700});
  (void)desktop.add_window(12, {.layer = 0, .width = 199, .height = 700});
  (void)desktop.add_window(13, {.layer = 25, .width = 900, .height = 700});
  (void)desktop.add_window(own, {.layer = 0, .width = 900, .height = 700});
  // Of the five windows only Chart's qualifies: the others belong to an accessory application, are
  // 199 wide, lie on layer 25, or are our own.
  EXPECT_EQ(cv_top_external_window_pid(), 10);
  desktop.terminate(10);
  EXPECT_EQ(cv_top_external_window_pid(), 0);
  desktop.set_frontmost(12);
  // An external application in front is the answer even though its window is too small to be
  // picked from the list.
  EXPECT_EQ(cv_top_external_window_pid(), 12);
}

TEST_F(AxHelpersTest, ActivateRefusesUnknownAndTerminatedApplications) {
  desktop.add_app(RunningApp{.pid = 10, .name = "Chart"});
  EXPECT_TRUE(cv_activate_pid(10));
  EXPECT_EQ(cv_frontmost_pid(), 10);
  EXPECT_FALSE(cv_activate_pid(0));
  // Pid 99 was never added. Pid 10 below was activated a moment ago, so its refusal comes from its
  // termination.
  EXPECT_FALSE(cv_activate_pid(99));
  desktop.terminate(10);
  EXPECT_FALSE(cv_activate_pid(10));
}

TEST_F(AxHelpersTest, UntrustedProcessSeesNothing) {
  scope.chart_field("abc", AxRange{3, 0});
  desktop.set_trusted(false);
  char buffer[32];
  // With trust the caret after "abc" would give 'c'.
  EXPECT_EQ(cv_char_before_caret(4242), 0);
  EXPECT_FALSE(cv_text_before_caret(4242, 240, buffer, sizeof buffer));
  EXPECT_FALSE(cv_selected_text(4242, 240, buffer, sizeof buffer));
}

TEST_F(AxHelpersTest, CommandVReplacesTheSelectionWithThePlainText) {
  // The selection {1, 2} is the two units of the emoji, so a replacement counted in characters
  // would take the 'b' as well.
  auto field = scope.chart_field("a😀b", AxRange{1, 2});
  ASSERT_TRUE(sim_pasteboard().write_plain("XY"));
  auto keys = desktop.simulator();
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->key_down(kKeyV));  // V without Command types nothing
  EXPECT_EQ(desktop.value_of(field), "a😀b");
  // The modifier stays down until its own key_up, so the V pressed in between is a paste.
  ASSERT_TRUE((*keys)->key_down(kKeyShortcutModifier));
  ASSERT_TRUE((*keys)->key_down(kKeyV));
  ASSERT_TRUE((*keys)->key_up(kKeyV));
  ASSERT_TRUE((*keys)->key_up(kKeyShortcutModifier));
  EXPECT_EQ(desktop.value_of(field), "aXYb");
  // The caret lands after the inserted text: start 1 plus 2 units is 3. Return and the typed emoji
  // then go in there.
  EXPECT_EQ(desktop.selection_of(field), (AxRange{3, 0}));
  ASSERT_TRUE((*keys)->key_down(kKeyReturn));
  ASSERT_TRUE((*keys)->text("😀"));
  EXPECT_EQ(desktop.value_of(field), "aXY\n😀b");
}

}  // namespace
}  // namespace corvale::native
