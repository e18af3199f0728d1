/*
 * Exercises focus capture, lookup, verification and restore against a simulated desktop, so no
 * real accessibility service or wall clock is involved. A typical test builds an app with a
 * focused element, takes a snapshot with capture_focus_snapshot, disturbs the focus, then checks
 * what attempt_restore does to the desktop and to the snapshot, which it may rewrite in place. The
 * desktop is reached through one static accessor and the fixture's scope supplies the clock, so
 * elapsed times are differences between simulated readings. The rules for editable roles, stable
 * identifiers and pasted text are checked separately as plain input and output tables.
 */
#include "delivery/focus_target.h"

#include <gtest/gtest.h>

#include "native/ax_helpers.h"
#include "support/sim_desktop.h"

namespace corvale::focus_target {
namespace {

using native::AxRange;
using native::RunningApp;
using native::SimDesktop;
using testing::SimDesktopScope;

// The app, its window and its canvas must share this pid, or the canvas would not be the frontmost
// app's focused element.
constexpr int32_t kRemote = 5151;

// Member order matters: scope is constructed before the reference to the desktop is taken, and
// destroyed after it.
struct MacAxTest : ::testing::Test {
  SimDesktopScope scope;
  SimDesktop& desktop = SimDesktopScope::desktop();

  // A remote-desktop client whose focused element is a plain canvas, not an editable field.
  AxElement remote_canvas(const std::string& bundle, bool with_window) {
    // The app is registered first, then the window and canvas are hung on its pid. With
    // with_window false the canvas carries a default AxElement, which stands for having no window.
    desktop.add_app(RunningApp{.pid = kRemote, .name = "Remote", .bundle_id = bundle});
    AxElement window = with_window ? desktop.add_window(kRemote) : AxElement{};
    auto canvas = desktop.add_element(kRemote, {.role = "AXGroup", .value = std::nullopt, .window = window});
    desktop.focus_element(canvas);
    desktop.set_frontmost(kRemote);
    return canvas;
  }
};

TEST_F(MacAxTest, EditableTargetRules) {
  struct Case {
    const char* role;
    const char* subrole;
    bool settable, enabled, read_only, valid;
  };
  // Columns follow the struct: role, subrole, settable, enabled, read_only, expected result. Text
  // roles pass even when not settable, while a plain AXGroup needs either the search subrole or a
  // settable value. A secure role or subrole, a disabled state or read-only each overrule
  // everything else, which is why those rows have settable true.
  const Case cases[] = {
      {"AXTextArea", "", false, true, false, true},
      {"AXTextField", "", false, true, false, true},
      {"AXComboBox", "", false, true, false, true},
      {"AXGroup", "AXSearchField", false, true, false, true},
      {"AXGroup", "", true, true, false, true},
      {"AXGroup", "", false, true, false, false},
      {"AXSecureTextField", "", true, true, false, false},
      {"AXTextField", "AXSecureTextField", true, true, false, false},
      {"AXTextArea", "", true, false, false, false},
      {"AXTextArea", "", true, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_editable_target(c.role, c.subrole, c.settable, c.enabled, c.read_only), c.valid)
        << c.role << "/" << c.subrole;
}

TEST_F(MacAxTest, StableIdentifiers) {
  using S = std::optional<std::string>;
  // The arguments are two pairs, identifier then DOM identifier, one pair per element. One
  // agreeing kind is enough, but two absent values do not count as agreement.
  EXPECT_TRUE(stable_identifier_matches(S("a"), {}, S("a"), {}));
  EXPECT_TRUE(stable_identifier_matches(S("a"), S("d"), S("b"), S("d")));  // different ids, same DOM id
  EXPECT_FALSE(stable_identifier_matches(S("a"), {}, S("b"), {}));
  EXPECT_FALSE(stable_identifier_matches({}, {}, {}, {}));
}

TEST_F(MacAxTest, StrictCaptureTakesAnotherAppsFieldOnly) {
  auto field = scope.chart_field("note", AxRange{4, 0});
  // The first flag asks for a strict capture and the second for a compatibility one; both false
  // gives the ordinary non-strict capture.
  auto captured = capture_focus_snapshot(true, false);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->element, field);
  EXPECT_EQ(captured->pid, 4242);
  EXPECT_TRUE(captured->window.has_value());
  EXPECT_TRUE(captured->strict);
  EXPECT_FALSE(captured->baseline);

  // A field of this application: refused by a strict capture, taken by a non-strict one.
  const auto own = desktop.own_pid();
  // This element has no window, so the non-strict capture below also shows that a window is not
  // required there.
  auto own_field = desktop.add_element(own, {.role = "AXTextArea", .value = "x"});
  desktop.focus_element(own_field);
  desktop.set_frontmost(own);
  EXPECT_FALSE(capture_focus_snapshot(true, false));
  auto previous = capture_focus_snapshot(false, false);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->element, own_field);
}

TEST_F(MacAxTest, SecureFieldsAreNeverCaptured) {
  for (auto [role, subrole] : {std::pair{"AXSecureTextField", ""}, std::pair{"AXTextField", "AXSecureTextField"}}) {
    // The bundle is one that compatibility capture accepts elsewhere in these tests, and the field
    // gets a window, so only its secure role or subrole can explain the refusals.
    desktop.add_app(RunningApp{.pid = 77, .name = "Bank", .bundle_id = "com.citrix.workspace"});
    auto window = desktop.add_window(77);
    auto field = desktop.add_element(77, {.role = role, .subrole = subrole, .value = "pw", .window = window});
    desktop.focus_element(field);
    desktop.set_frontmost(77);
    EXPECT_FALSE(capture_focus_snapshot(true, false));
    EXPECT_FALSE(capture_focus_snapshot(false, true));
    EXPECT_FALSE(capture_focus_snapshot(false, false));
  }
}

TEST_F(MacAxTest, CompatibilityCaptureNeedsASupportedClientAndAWindow) {
  auto canvas = remote_canvas("com.vmware.horizon", true);
  EXPECT_FALSE(capture_focus_snapshot(true, false));
  auto captured = capture_focus_snapshot(false, true);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->element, canvas);
  EXPECT_TRUE(captured->compatibility);

  // Clears the previous client so that kRemote can be registered again with a different bundle.
  desktop.reset();
  remote_canvas("com.microsoft.rdc.macos", false);
  EXPECT_FALSE(capture_focus_snapshot(false, true));

  desktop.reset();
  // This canvas has a window, so the bundle alone is what rules out the compatibility capture.
  remote_canvas("com.example.viewer", true);
  EXPECT_FALSE(capture_focus_snapshot(true, false));
  EXPECT_FALSE(capture_focus_snapshot(false, true));
}

TEST_F(MacAxTest, UntrustedCapturesNothing) {
  // The field is focused and would be captured with trust in place, so the refusal comes from
  // set_trusted(false).
  scope.chart_field("note");
  desktop.set_trusted(false);
  EXPECT_FALSE(capture_focus_snapshot(true, false));
}

TEST_F(MacAxTest, FocusAppearsSomeReadsAfterManualAccessibility) {
  auto field = scope.chart_field("note");
  // Hides the focused element until manual accessibility is switched on and a few reads have
  // passed, which forces the lookup to set the attribute and poll.
  desktop.require_manual_accessibility(4242, 3);
  auto found = focused_element(native::accessibility().system_wide());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, field);
  EXPECT_TRUE(desktop.manual_accessibility_set(4242));
  EXPECT_EQ(desktop.messaging_timeout_of(native::accessibility().application(4242)), 0.1f);
  // Measuring from the epoch works because the simulated clock starts near zero; the second lookup
  // starts later and has to use a difference.
  EXPECT_LT(scope.clock.steady().time_since_epoch(), std::chrono::milliseconds(400));

  // Never exposed: the lookup gives up at the 400 ms deadline.
  desktop.require_manual_accessibility(4242, 1000);
  const auto before = scope.clock.steady();
  EXPECT_FALSE(focused_element(native::accessibility().system_wide()));
  EXPECT_GE(scope.clock.steady() - before, std::chrono::milliseconds(400));
  // The 20 ms of slack lets the last polling wait run slightly past the deadline.
  EXPECT_LE(scope.clock.steady() - before, std::chrono::milliseconds(420));
}

TEST_F(MacAxTest, ManualLookupGivesUpAtOnceWhenTheFrontmostAppChanges) {
  scope.chart_field("note");
  // With 1000 reads required, focus cannot appear in time, so an early return can only come from
  // the app switch.
  desktop.require_manual_accessibility(4242, 1000);
  desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
  int reads = 0;
  desktop.set_read_hook([&](AxElement, std::string_view attribute) {
    // The attribute test comes first so that other reads are not counted, and the equality with 3
    // makes the switch happen once, in the middle of polling.
    if (attribute == "AXFocusedUIElement" && ++reads == 3) SimDesktopScope::desktop().set_frontmost(99);
  });
  const auto before = scope.clock.steady();
  EXPECT_FALSE(focused_element(native::accessibility().system_wide()));
  EXPECT_LT(scope.clock.steady() - before, std::chrono::milliseconds(100));
}

TEST_F(MacAxTest, RestoreReturnsToTheFieldAndVerifies) {
  auto field = scope.chart_field("note");
  auto target = capture_focus_snapshot(true, false);
  ASSERT_TRUE(target);
  desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
  desktop.set_frontmost(99);
  // Confirms that focus was really lost, so the later successful check is the work of
  // attempt_restore.
  EXPECT_FALSE(verify_focus(*target));
  EXPECT_TRUE(attempt_restore(*target));
  EXPECT_EQ(native::cv_frontmost_pid(), 4242);
  EXPECT_EQ(target->element, field);
  EXPECT_TRUE(verify_focus(*target));
}

TEST_F(MacAxTest, RefusedFocusTimesOutAfterHalfASecond) {
  auto field = scope.chart_field("note");
  auto target = capture_focus_snapshot(true, false);
  ASSERT_TRUE(target);
  // A button is not an editable target, so it cannot be accepted in place of the field that
  // refuses focus.
  auto other = desktop.add_element(4242, {.role = "AXButton", .value = std::nullopt});
  desktop.focus_element(other);
  desktop.refuse_focus(field);
  const auto before = scope.clock.steady();
  EXPECT_FALSE(attempt_restore(*target));
  EXPECT_GE(scope.clock.steady() - before, std::chrono::milliseconds(500));
}

TEST_F(MacAxTest, ReplacedFieldIsReboundWithinItsWindow) {
  desktop.add_app(RunningApp{.pid = 4242, .name = "Chart"});
  auto window = desktop.add_window(4242);
  auto field =
      desktop.add_element(4242, {.role = "AXTextArea", .value = "note", .dom_identifier = "notes", .window = window});
  desktop.focus_element(field);
  desktop.set_frontmost(4242);
  auto target = capture_focus_snapshot(true, false);
  ASSERT_TRUE(target);
  desktop.clear_focus(4242);
  // Focusing the field now swaps in a new element, so the restore can succeed only by recognising
  // the replacement, here through its DOM identifier "notes" in the same window.
  desktop.replace_on_focus(field);
  // Success rewrites target->element to the new element, and the steps below rely on that, hence
  // the ASSERT.
  ASSERT_TRUE(attempt_restore(*target));
  EXPECT_NE(target->element, field);
  EXPECT_EQ(target->element, desktop.focused_element_of(4242));
  EXPECT_TRUE(target->strict);

  // Without a stable identifier the new element is not taken for the old one.
  auto replaced = target->element;
  desktop.add_element(4242, {.role = "AXTextArea", .value = "note", .window = window});
  auto plain = desktop.add_element(4242, {.role = "AXTextArea", .value = "note", .window = window});
  desktop.focus_element(plain);
  desktop.refuse_focus(replaced);
  auto second = capture_focus_snapshot(true, false);
  ASSERT_TRUE(second);
  desktop.clear_focus(4242);
  desktop.replace_on_focus(plain);
  EXPECT_FALSE(attempt_restore(*second));

  // An empty identifier names nothing: another field that also reports "" is not the old one.
  auto blank = desktop.add_element(4242, {.role = "AXTextArea", .value = "a", .identifier = "", .window = window});
  desktop.focus_element(blank);
  auto third = capture_focus_snapshot(true, false);
  ASSERT_TRUE(third);
  // The capture stores a blank identifier as absent, so the two fields reporting "" have nothing
  // to match on.
  EXPECT_FALSE(third->identifier);
  auto other = desktop.add_element(4242, {.role = "AXTextArea", .value = "b", .identifier = "", .window = window});
  desktop.focus_element(other);
  desktop.refuse_focus(blank);
  EXPECT_FALSE(attempt_restore(*third));
  // A failed restore leaves the snapshot pointing at its original element.
  EXPECT_EQ(third->element, blank);
}

TEST_F(MacAxTest, TargetWithoutWindowIsNeverRebound) {
  desktop.add_app(RunningApp{.pid = 4242, .name = "Chart"});
  auto field = desktop.add_element(4242, {.role = "AXTextArea", .value = "x"});
  desktop.focus_element(field);
  desktop.set_frontmost(4242);
  auto target = capture_focus_snapshot(true, false);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->window);
  EXPECT_TRUE(verify_focus(*target));  // no window to compare
  desktop.replace_on_focus(field);
  desktop.clear_focus(4242);
  EXPECT_FALSE(attempt_restore(*target));
}

TEST_F(MacAxTest, CompatibilityTargetIsReboundToAnyUsableElementOfItsWindow) {
  auto canvas = remote_canvas("com.citrix.workspace", true);
  auto target = capture_focus_snapshot(false, true);
  ASSERT_TRUE(target);
  // Dereferencing is valid because a compatibility capture succeeds only with a window. The second
  // canvas is put in that same window, which is what qualifies it as a replacement even with no
  // identifier.
  auto window = *target->window;
  auto other = desktop.add_element(kRemote, {.role = "AXGroup", .value = std::nullopt, .window = window});
  desktop.focus_element(other);
  desktop.refuse_focus(canvas);
  ASSERT_TRUE(attempt_restore(*target));
  EXPECT_EQ(target->element, other);
  EXPECT_FALSE(target->strict);
}

// Uses plain TEST because the check works on strings alone and needs no desktop.
TEST(InsertionCheck, APasteMustLeaveTheTextAroundTheSelection) {
  // A selection is an offset and a length; the text before and after it must survive. For "Hello
  // world" with {6, 5} the head is "Hello " and the tail is empty, so "Hello there" passes. With
  // {0, 5} the tail " world" must remain, so "there" fails. In the emoji row offset 3 is 1 unit
  // for "a" plus 2 for the emoji; counted in UTF-8 bytes it would fall inside the emoji.
  const struct {
    std::string baseline;
    std::optional<native::AxRange> selection;
    std::string current;
    bool kept;
  } cases[] = {
      {"Plan: ", native::AxRange{6, 0}, "Plan: aspirin", true},
      {"Plan: ", native::AxRange{6, 0}, "aspirin", false},            // the field's text replaced
      {"Plan: ", native::AxRange{6, 0}, "Plan: ", false},             // nothing happened
      {"Hello world", native::AxRange{6, 5}, "Hello there", true},    // the selection replaced
      {"Hello world", native::AxRange{0, 5}, "there", false},          // " world" lost with it
      {"a\U0001F600b", native::AxRange{3, 0}, "a\U0001F600xb", true},  // UTF-16 units: the emoji is two
      {"Plan: ", std::nullopt, "anything else", true},                // no selection known: any change
      {"Plan: ", native::AxRange{9, 0}, "Plan: x", true},             // beyond the end: as unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(insertion_kept_field_text(c.baseline, c.selection, c.current), c.kept) << c.baseline << " -> " << c.current;
}

}  // namespace
}  // namespace corvale::focus_target
