/*
 * Follows dictated text from the clipboard into a field of another application, on a simulated
 * desktop and pasteboard. The fixture signs in, starts a recording and remembers the focused field
 * as target; insert() then writes the clipboard, gives the field its focus and selection back,
 * presses paste and reads the field to judge the result. Outcomes are verified, sent but
 * unverified, or left on the clipboard with a message for the user. An operation cancelled on the
 * way ends as stale, and the tests cancel at chosen moments through a clock with a hook. Desktop
 * and pasteboard are shared by the whole process, so loops over cases reset them between rows.
 */
#include "delivery/clipboard.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "identity/user_session.h"
#include "native/ax_helpers.h"
#include "overlay/companion.h"
#include "overlay/overlay.h"
#include "support/null_companion.h"
#include "support/shell_app.h"
#include "support/sim_desktop.h"
#include "support/test_app.h"

namespace corvale::clipboard {
namespace {

using native::AxRange;
using native::RunningApp;
using native::SimDesktop;
using testing::SimDesktopScope;

// Stands in for the companion: records what the overlay would show.
struct RecordingCompanion : testing::NullCompanion {
  // Kept as strings of their own, because the views passed in need not outlive the call.
  std::vector<std::string> errors;
  std::vector<std::string> states;
  void report(host::App&, std::string_view state) override {
    std::lock_guard l(mu);
    states.emplace_back(state);
  }
  Result<> report_recording_error(host::App&, const OperationContext&, std::string_view message) override {
    std::lock_guard l(mu);
    errors.emplace_back(message);
    return {};
  }
};

// Runs a callback at the first sleep of a given length, then sleeps as a manual clock does.
struct HookClock : util::ManualClock {
  // Compared for equality, so the length of a sleep picks the step to interrupt: in a plain
  // insertion 50 ms is the wait before the keystroke and 100 ms the one after it.
  std::chrono::milliseconds at{0};
  std::function<void()> hook;
  void sleep_for(std::chrono::steady_clock::duration d) override {
    // The hook is emptied before it runs, so a later sleep of the same length does not fire it
    // again and the callback may install a new one.
    if (hook && d == at) std::exchange(hook, nullptr)();
    ManualClock::sleep_for(d);
  }
};

struct ClipboardTest : ::testing::Test {
  // Comes first because the members below work on the simulated desktop it sets up.
  SimDesktopScope scope;
  SimDesktop& desktop = SimDesktopScope::desktop();
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<PasteTargetSession> targets = std::make_shared<PasteTargetSession>();
  std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
  // The callback reads session, targets and companion while the app is being built, so those
  // members have to stay declared above this one.
  testing::TestApp t{{.configure = [this](host::Builder& b) {
    b.manage(session);
    b.manage(targets);
    b.manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
  }}};
  // Signs in and begins a recording. Its operation id ties the target, the insertion and the
  // clean-up together, and a test that cancels has to fetch a new context.
  OperationContext context = testing::sign_in_and_record(*session);
  HookClock hook_clock;

  ClipboardTest() { clipboard::set_clock(&hook_clock); }

  // Another application's field, remembered as this operation's target.
  native::AxElement target_field(const std::string& value, AxRange selection) {
    // The field must exist and have the focus before recording_started, which remembers what is
    // focused at that moment.
    auto field = scope.chart_field(value, selection);
    EXPECT_TRUE(targets->recording_started(true, true, context.operation_id, false));
    return field;
  }
  void at_sleep(int ms, std::function<void()> fn) {
    // Holds one hook at a time; a second call replaces the first.
    hook_clock.at = std::chrono::milliseconds(ms);
    hook_clock.hook = std::move(fn);
  }
  Result<PasteOutcome> insert(const std::string& text, bool retain = false) {
    // With retain false the target is forgotten when the insertion is over.
    return paste_with_fallback_inner(text, t.app(), *session, context, retain);
  }
  // Empty when the pasteboard has no plain text, which is not the same as holding an empty string.
  std::optional<std::string> clip() const { return native::sim_pasteboard().read().plain; }
};

TEST_F(ClipboardTest, VerifiedPasteLandsAtTheRememberedSelection) {
  // The range is start and length: 5 characters from position 6 are "world", so the paste must
  // turn "Hello world" into "Hello there".
  auto field = target_field("Hello world", AxRange{6, 5});
  desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
  auto mail = desktop.add_element(99, {.role = "AXTextArea", .value = ""});
  // Mail gets a focused field of its own, so a paste sent to whatever is in front would land there
  // and leave the chart unchanged.
  desktop.focus_element(mail);
  desktop.set_frontmost(99);  // the user went elsewhere while recording

  auto r = insert("there");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, PasteResult::PastedVerified);
  EXPECT_EQ(desktop.value_of(field), "Hello there");
  EXPECT_EQ(clip(), "there");
  EXPECT_TRUE(r->fallback_message.empty());
  EXPECT_FALSE(targets->active_token());      // completed
  EXPECT_EQ(native::cv_frontmost_pid(), 99);  // and the focus given back
  EXPECT_EQ(nlohmann::json(r->result), "pasted_verified");
}

TEST_F(ClipboardTest, FallbacksLeaveTheTextOnTheClipboardWithTheirMessage) {
  struct Case {
    const char* name;
    // Brings the desktop into the state that causes the fallback. It also decides whether a field
    // is captured, so it runs after the resets.
    std::function<void(ClipboardTest&)> arrange;
    std::string_view message;
    // Whether a paste keystroke is expected to get through; a key that fails does not count.
    bool keystroke;
    bool released = true;  // the target is forgotten (else apply_paste_result clears it later)
  };
  // Without trust nothing is tried and the target is kept; the other rows let it go. A stolen
  // focus is the one case where the paste was sent, so the message can only say that it is not
  // confirmed, and a failing key gives the same message. 4242 is the process that owns the chart
  // field.
  const Case cases[] = {
      {"untrusted", [](ClipboardTest& f) { f.target_field("x", {}), f.desktop.set_trusted(false); },
       kEnableAccessibility.sim, false, false},
      {"no field captured",
       [](ClipboardTest& f) {
         f.scope.chart_field("x");
         (void)f.targets->recording_started(false, false, f.context.operation_id, false);
       },
       kNoCapturedField, false},
      {"field refuses the focus",
       [](ClipboardTest& f) {
         auto field = f.target_field("x", {});
         f.desktop.clear_focus(4242);
         f.desktop.refuse_focus(field);
       },
       kFieldUnavailable, false},
      {"focus stolen after the paste",
       [](ClipboardTest& f) {
         f.target_field("x", {});
         f.desktop.steal_focus_after_paste(true);
       },
       kNotConfirmed, true},
      {"keystroke fails",
       [](ClipboardTest& f) {
         f.target_field("x", {});
         f.desktop.fail_key(native::kKeyV, "stuck");
       },
       kNotConfirmed, false},
  };
  for (const auto& c : cases) {
    // Refusals, trust and the paste count live on in the shared desktop, so without this a row
    // would inherit the trouble of the one before it.
    desktop.reset();
    native::sim_pasteboard().reset();
    companion->errors.clear();
    c.arrange(*this);
    auto r = insert("dictated");
    // A fallback is a successful Result: the text is still within the user's reach.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->result, PasteResult::ClipboardReady) << c.name;
    EXPECT_EQ(clip(), "dictated") << c.name;
    EXPECT_EQ(r->fallback_message, c.message) << c.name;
    EXPECT_TRUE(companion->errors.empty()) << c.name;  // the asker reports, not delivery
    EXPECT_EQ(desktop.pastes(), c.keystroke ? 1 : 0) << c.name;
    EXPECT_EQ(targets->active_token().has_value(), !c.released) << c.name;
  }
}

// A single-line entry selects all of its text when it gets the focus back; the paste must still
// land where the caret was, and a paste that took the field's own text is never a success.
TEST_F(ClipboardTest, TheFieldKeepsItsOwnTextWhereverTheCaretWas) {
  const std::string chart = "patient denies chest pain today Plan: ";
  // The text is plain ASCII, so its 38 bytes are also 38 character positions and the caret can be
  // given by size.
  const int64_t end = static_cast<int64_t>(chart.size());
  const struct {
    const char* name;
    const char* role;
    AxRange selection;
    std::string expected;
  } cases[] = {
      {"entry, caret at the end", "AXTextField", {end, 0}, chart + "dictated"},
      {"entry, caret in the middle", "AXTextField", {8, 0}, "patient dictateddenies chest pain today Plan: "},
      {"entry, a selection", "AXTextField", {8, 6}, "patient dictated chest pain today Plan: "},
      {"view, caret at the end", "AXTextArea", {end, 0}, chart + "dictated"},
      {"view, caret in the middle", "AXTextArea", {8, 0}, "patient dictateddenies chest pain today Plan: "},
      {"view, a selection", "AXTextArea", {8, 6}, "patient dictated chest pain today Plan: "},
  };
  for (const auto& c : cases) {
    desktop.reset();
    auto field = scope.chart_field(chart, c.selection, 4242, c.role);
    // Set only for entries: a text area keeps its caret when it gets the focus.
    if (std::string_view(c.role) == "AXTextField") desktop.select_all_on_focus(field);
    ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false)) << c.name;
    auto r = insert("dictated");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->result, PasteResult::PastedVerified) << c.name;
    EXPECT_EQ(desktop.value_of(field), c.expected) << c.name;
    EXPECT_TRUE(r->fallback_message.empty()) << c.name;
  }

  // The entry would not take the caret back: the paste replaced the whole chart text. That is
  // reported as unconfirmed, the chart text is put back and the dictation stays on the clipboard.
  desktop.reset();
  auto field = scope.chart_field(chart, {end, 0}, 4242, "AXTextField");
  desktop.select_all_on_focus(field);
  // Now the selection made on focus cannot be undone, so the paste replaces all 38 characters of
  // the chart.
  desktop.refuse_selection_changes(field);
  ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false));
  auto r = insert("dictated");
  ASSERT_TRUE(r) << r.error().message;
  // The pasted words are in the field at that moment, so finding them is not enough: the text
  // around them has to be there too.
  EXPECT_EQ(r->result, PasteResult::ClipboardReady);
  EXPECT_EQ(r->fallback_message, kNotConfirmed);
  EXPECT_EQ(desktop.value_of(field), chart);
  EXPECT_EQ(clip(), "dictated");
}

// The clinician moved to another application's entry while speaking: after the paste it gets the
// focus back with its own caret, not with all of its text selected for the next keystroke.
TEST_F(ClipboardTest, TheFieldGivenTheFocusBackKeepsItsCaret) {
  const std::string chart = "Plan: ";
  auto field = scope.chart_field(chart, {static_cast<int64_t>(chart.size()), 0}, 4242, "AXTextField");
  desktop.select_all_on_focus(field);
  ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false));
  // Happens after recording_started, so the chart stays the target while Mail has the focus.
  auto mail = desktop.focus_new_field("Mail", "com.example.mail", 4343, "AXTextField", "Dear colleague", {4, 0});
  desktop.select_all_on_focus(mail);
  auto r = insert("dictated");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, PasteResult::PastedVerified);
  EXPECT_EQ(desktop.value_of(field), chart + "dictated");
  // Unchanged text also shows that the paste did not go to the field in front.
  EXPECT_EQ(desktop.value_of(mail), "Dear colleague");
  // The caret stands behind "Dear"; after a bare focus the selection would cover the whole entry.
  EXPECT_EQ(desktop.selection_of(mail), (AxRange{4, 0}));
}

TEST_F(ClipboardTest, UnreadableFieldGivesSentUnverifiedWithoutAMessage) {
  auto field = target_field("x", {});
  // With no value to compare, success can be neither confirmed nor denied. That differs from a
  // known failure, so the user is not told to paste again, which could insert the text twice.
  desktop.set_value_readable(field, false);
  auto r = insert("dictated");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, PasteResult::PasteSentUnverified);
  EXPECT_TRUE(r->fallback_message.empty());
}

TEST_F(ClipboardTest, RetainKeepsTheTargetForTheNextChunk) {
  auto field = target_field("", {});
  // Passing true keeps the target after a verified paste, where insert() would otherwise let it
  // go.
  ASSERT_EQ(insert("one", true).value().result, PasteResult::PastedVerified);
  EXPECT_TRUE(targets->active_token());
  desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
  // Another application in front between the chunks: the second one still has to find the
  // remembered field and its caret behind "one".
  desktop.set_frontmost(99);
  ASSERT_EQ(insert(" two", true).value().result, PasteResult::PastedVerified);
  EXPECT_EQ(desktop.value_of(field), "one two");
}

TEST_F(ClipboardTest, StaleContextsAroundTheKeystroke) {
  // Stale at entry: nothing is written.
  session->cancel_recording();
  EXPECT_EQ(insert("a").error().message, kStale);
  // The context is checked before the first write, so a late result does not disturb the user's
  // clipboard.
  EXPECT_FALSE(clip());

  // Cancelled within the first 50 ms: our text is taken back off the clipboard...
  context = *session->begin_recording_internal(true);
  // Has to follow the new recording: the target is stored under the operation id of the current
  // context, and the one before was cancelled.
  target_field("x", {});
  // By now the text is on the clipboard but the key has not been pressed, the one stretch in which
  // it can still be withdrawn.
  at_sleep(50, [&] { session->cancel_recording(); });
  EXPECT_EQ(insert("b").error().message, kStale);
  EXPECT_FALSE(clip());
  // ...but not what the user copied meanwhile.
  context = *session->begin_recording_internal(true);
  target_field("x", {});
  at_sleep(50, [&] {
    session->cancel_recording();
    (void)native::sim_pasteboard().write_plain("user's own");
  });
  EXPECT_EQ(insert("c").error().message, kStale);
  // The text is taken back only while the clipboard still holds it; clearing without looking would
  // destroy the user's copy.
  EXPECT_EQ(clip(), "user's own");

  // Cancelled while the field is re-focused: no keystroke, the target is released.
  context = *session->begin_recording_internal(true);
  target_field("x", {});
  // Fires when the focused element is read, which is how the insertion checks that the field has
  // the focus again.
  desktop.set_read_hook([&](native::AxElement, std::string_view a) {
    if (a == "AXFocusedUIElement") session->cancel_recording();
  });
  EXPECT_EQ(insert("d").error().message, kStale);
  // Left in place, the hook would cancel the next recording too.
  desktop.set_read_hook(nullptr);
  // The count runs over the whole test, so 0 also shows that "b" and "c" did not get as far as the
  // keystroke, and the 1 below belongs to "e".
  EXPECT_EQ(desktop.pastes(), 0);
  EXPECT_FALSE(targets->active_token());

  // Cancelled right after the keystroke: stale, and the target completed.
  context = *session->begin_recording_internal(true);
  target_field("x", {});
  // The paste can no longer be undone here, so the keystroke counts while the result is still
  // stale.
  at_sleep(100, [&] { session->cancel_recording(); });
  EXPECT_EQ(insert("e").error().message, kStale);
  EXPECT_EQ(desktop.pastes(), 1);
  EXPECT_FALSE(targets->active_token());
  EXPECT_TRUE(companion->errors.empty());
}

TEST_F(ClipboardTest, ClipboardWriteFailure) {
  target_field("x", {});
  native::sim_pasteboard().fail_plain_writes("busy");
  // A hard error and not a fallback: with nothing on the clipboard, the user could not be told to
  // paste by hand.
  EXPECT_EQ(insert("a").error().message, kClipboardWriteFailed);
  EXPECT_EQ(copy_to_clipboard("a", t.app()).error().message, kClipboardWriteFailed);
}

TEST_F(ClipboardTest, PasteWithoutTarget) {
  auto field = scope.chart_field("", {});
  // paste() has no remembered target and goes to whatever field has the focus.
  ASSERT_TRUE(paste("plain", t.app()));
  EXPECT_EQ(desktop.value_of(field), "plain");
  desktop.fail_key(native::kKeyV, "stuck");
  // Unlike the insertion above, a failed keystroke is returned as an error here, though the text
  // stays on the clipboard.
  EXPECT_EQ(paste("again", t.app()).error().message,
            "Auto-paste failed: Failed to press V key: stuck - text copied to clipboard");
  EXPECT_EQ(clip(), "again");
  desktop.set_trusted(false);
  EXPECT_EQ(paste("x", t.app()).error().message, kAccessibilityNotGranted.sim);
}

// The Linux desktop's messages name its own accessibility switch; the simulated one's are the
// texts the pages know (above).
TEST(ClipboardOnLinux, TheAccessibilityMessagesNameTheDesktopsSwitch) {
  SimDesktopScope scope;
  auto session = std::make_shared<UserSession>();
  // Only the session is registered, without paste targets or a companion, so the refusal for
  // missing trust has to work without them.
  testing::TestApp t{{.platform = host::Platform::Linux, .configure = [&](host::Builder& b) { b.manage(session); }}};
  auto context = testing::sign_in_and_record(*session);
  SimDesktopScope::desktop().set_trusted(false);
  const std::string not_granted =
      "ACCESSIBILITY_NOT_GRANTED: Insertion into other apps is off: the desktop’s accessibility support is not on. "
      "In Corvale, open Settings → Permissions & setup and choose Enable access.";
  EXPECT_EQ(paste("x", t.app()).error().message, not_granted);
  // Typing and pasting give the same refusal, so callers can treat the two alike.
  EXPECT_EQ(type_text("x", t.app()).error().message, not_granted);
  auto r = paste_with_fallback_inner("note", t.app(), *session, context, false);
  ASSERT_TRUE(r) << r.error().message;
  // The fallback is the refusal with one sentence added, because here the text did reach the
  // clipboard.
  EXPECT_EQ(r->fallback_message,
            "ACCESSIBILITY_NOT_GRANTED: Insertion into other apps is off: the desktop’s accessibility support is not "
            "on. In Corvale, open Settings → Permissions & setup and choose Enable access. Your text is on the "
            "clipboard — select your text field and paste it.");
}

// A final with every class of hidden control lands as it reads: pasted, copied or typed, the field
// and the clipboard get the text without them, and nothing else of it changes.
TEST_F(ClipboardTest, HiddenControlsNeverReachTheField) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; as a C string it would end at the zero byte
  // after "BP".
  const std::string raw = "BP\0 120/80\x1b[2J ok\b\b\x7f\xc2\x85 dose "s +
                          "\xe2\x80\xae" "gm 01" "\xe2\x80\xac" " \xe2\x81\xa6x\xe2\x81\xa9\tend\r\nnext";
  // Only the escape byte goes: the "[2J" after it is visible text and stays. The controls that
  // turn the reading direction go as well, while tab, carriage return and line feed are kept as
  // layout.
  const std::string clean = "BP 120/80[2J ok dose gm 01 x\tend\r\nnext";
  auto field = target_field("", AxRange{0, 0});
  auto r = insert(raw);
  ASSERT_TRUE(r) << r.error().message;
  // The field is compared with the cleaned text; measured against the raw text, the paste could
  // not be verified.
  EXPECT_EQ(r->result, PasteResult::PastedVerified);
  EXPECT_EQ(desktop.value_of(field), clean);
  EXPECT_EQ(clip(), clean);

  ASSERT_TRUE(copy_to_clipboard(raw, t.app()));
  EXPECT_EQ(clip(), clean);

  desktop.reset();
  auto typed_field = scope.chart_field("", {});
  // The literal is split before "b" because b is a hexadecimal digit and would be drawn into the
  // escape.
  ASSERT_TRUE(type_text("a\x1b\xe2\x80\xae" "b\nc", t.app()));
  EXPECT_EQ(desktop.value_of(typed_field), "ab\nc");
}

TEST_F(ClipboardTest, TypingEntersCharactersWithReturnBetweenLines) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  };
  // A line feed is sent as a press and release of key 36 and not as text. Empty pieces are
  // skipped, so "\n\n" gives four key events and no text entry. An emoji goes out whole.
  const Case cases[] = {
      {"a\nb", {"text:a", "down:36", "up:36", "text:b"}},
      {"a\n", {"text:a", "down:36", "up:36"}},
      {"\n\n", {"down:36", "up:36", "down:36", "up:36"}},
      {"😀", {"text:😀"}},
  };
  for (const auto& c : cases) {
    desktop.reset();
    auto field = scope.chart_field("", {});
    ASSERT_TRUE(type_text(c.text, t.app()));
    EXPECT_EQ(desktop.key_log(), c.keys) << c.text;
    EXPECT_EQ(desktop.value_of(field), c.text);
  }
  // Empty text needs no simulator; without trust even empty text fails.
  desktop.fail_simulator("no input");
  EXPECT_TRUE(type_text("", t.app()));
  desktop.set_trusted(false);
  // Trust is checked before the text is looked at, which is why empty text passes with a broken
  // simulator but not without trust.
  EXPECT_EQ(type_text("", t.app()).error().message, kAccessibilityNotGranted.sim);
}

TEST_F(ClipboardTest, TypingFailurePastesOnlyWhatWasNotTypedYet) {
  auto field = scope.chart_field("", {});
  // Two characters get through, so "ab" is typed and "cd" has to come by paste. Pasting the whole
  // text would give "ababcd".
  desktop.fail_text_after(2, "layout lost");
  ASSERT_TRUE(type_text("abcd", t.app()));
  EXPECT_EQ(desktop.value_of(field), "abcd");
  EXPECT_EQ(clip(), "cd");

  // A failed Return: the rest, line feed included, goes through the clipboard.
  desktop.reset();
  field = scope.chart_field("", {});
  desktop.fail_key(native::kKeyReturn, "no return");
  ASSERT_TRUE(type_text("ab\ncd", t.app()));
  // "ab" was typed and "\ncd" pasted. The line feed belongs to the rest because its key press
  // never took effect.
  EXPECT_EQ(desktop.value_of(field), "ab\ncd");

  // Only the release of a final Return failed: all is in the field, the clipboard is left alone.
  desktop.reset();
  field = scope.chart_field("", {});
  (void)native::sim_pasteboard().write_plain("user's own");
  // The press went through, so the line break is already in the field; sending it again would add
  // an empty line.
  desktop.fail_key_release(native::kKeyReturn, "no release");
  ASSERT_TRUE(type_text("ab\n", t.app()));
  EXPECT_EQ(desktop.value_of(field), "ab\n");
  EXPECT_EQ(clip(), "user's own");
  EXPECT_EQ(desktop.pastes(), 0);

  // No simulator at all: nothing was typed, so the whole text waits on the clipboard (the paste
  // needs the simulator too and reports its failure).
  desktop.reset();
  field = scope.chart_field("", {});
  desktop.fail_simulator("no input");
  EXPECT_EQ(type_text("whole", t.app()).error().message,
            "Auto-paste failed: Failed to initialize keyboard simulator: no input - text copied to clipboard");
  EXPECT_EQ(clip(), "whole");
}

TEST_F(ClipboardTest, RichWriterChecksNulBytesAndOwnership) {
  using namespace std::string_literals;
  EXPECT_EQ(write_rich_text_to_clipboard("r\0"s, "h", "p").error().message, "RTF contains a null byte");
  // HTML and plain text are both bad here and the message names HTML: the parts are checked in the
  // order RTF, HTML, plain.
  EXPECT_EQ(write_rich_text_to_clipboard("r", "h\0"s, "p\0"s).error().message, "HTML contains a null byte");
  EXPECT_EQ(write_rich_text_to_clipboard("r", "h", "p\0"s).error().message, "Plain text contains a null byte");
  ASSERT_TRUE(write_rich_text_to_clipboard("{\\rtf1 x}", "<p>x</p>", "x"));
  EXPECT_EQ(native::sim_pasteboard().read(),
            (native::PasteboardItem{.plain = "x", .rtf = "{\\rtf1 x}", .html = "<p>x</p>"}));
  clear_owned_rtf_from_clipboard("{\\rtf1 other}");
  // The caller passes the RTF it wrote, and anything else on the clipboard is left alone.
  EXPECT_TRUE(native::sim_pasteboard().read().rtf);
  clear_owned_rtf_from_clipboard("{\\rtf1 x}");
  // A match clears the whole item, with its plain text and HTML, not just the RTF.
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{});
  native::sim_pasteboard().refuse_rich_items(true);
  EXPECT_EQ(write_rich_text_to_clipboard("r", "h", "p").error().message,
            "Couldn't prepare formatted text for insertion.");
}

TEST_F(ClipboardTest, RichPasteVerifiesAndGivesTheFocusBack) {
  auto field = target_field("", {});
  desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
  auto mail = desktop.add_element(99, {.role = "AXTextArea", .value = ""});
  // Mail has both the front and a focused field, so both have to be restored afterwards.
  desktop.focus_element(mail);
  desktop.set_frontmost(99);
  auto r = paste_rtf_with_plain_fallback("{\\rtf1 Note}", "<p>Note</p>", "Note", t.app(), *session, context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, PasteResult::PastedVerified);
  // The simulated field takes the plain form, and the check compares it with the plain text.
  EXPECT_EQ(desktop.value_of(field), "Note");
  EXPECT_EQ(native::cv_frontmost_pid(), 99);
  // The front application alone would not do: the next keystroke goes to its focused element.
  EXPECT_EQ(desktop.focused_element_of(99), mail);
  EXPECT_FALSE(targets->active_token());
}

TEST(SingleLineText, JoinsLinesAndKeepsTheSentenceBreaks) {
  // Blank lines vanish and bullets or dashes are dropped, while numbers such as "2." stay. A line
  // without closing punctuation gets a full stop: "Subjective" becomes "Subjective." but "Plan:"
  // only gets a space. An ellipsis closes a line too, and so does a full stop inside quotation
  // marks. One leading space survives, so the text stays apart from the words before the caret;
  // space at the end is cut.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Subjective\nPatient reports cough.\n\nPlan:\n\xE2\x80\xA2 Rest\n\xE2\x80\xA2 Fluids", "Subjective. Patient reports cough. Plan: Rest. Fluids"},
      {"1. Rest\n2. Fluids", "1. Rest. 2. Fluids"},
      {"  He said \"fine.\"\r\n- see notes\t again \n", " He said \"fine.\" see notes  again"},
      {"Questions?\nNone\xE2\x80\xA6\nok", "Questions? None\xE2\x80\xA6 ok"},
      {"one line", "one line"},
      {" after the words in the field", " after the words in the field"},
      {" Plan\n- Rest", " Plan. Rest"},
      {"\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line_text(c.in), c.out) << c.in;
}

// A note into a field of one line arrives as one line, formatted or not; a text area keeps its lines.
TEST_F(ClipboardTest, AFieldOfOneLineGetsTheNoteAsOneLine) {
  const std::string note = "Assessment\nStable angina.\n\nPlan\n\xE2\x80\xA2 Aspirin 81 mg";
  auto entry = scope.chart_field("", {}, 4242, "AXTextField");
  ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false));
  // The role of the captured field decides this: AXTextField is one line, AXTextArea several.
  EXPECT_EQ(targets->target_lines(), paste_target::FieldLines::Single);
  auto r = paste_rtf_with_plain_fallback("{\\rtf1 Note}", "<p>Note</p>", note, t.app(), *session, context);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result, PasteResult::PastedVerified);
  // "Plan" has no colon here and so gets a full stop, and the bullet before "Aspirin" is gone.
  EXPECT_EQ(desktop.value_of(entry), "Assessment. Stable angina. Plan. Aspirin 81 mg");
  // With RTF on the clipboard the receiving application could choose the formatted form and bring
  // the line breaks back.
  EXPECT_EQ(native::sim_pasteboard().read().rtf, std::nullopt);

  // The first operation has to end before the second field can be remembered under a new one.
  session->cancel_recording();
  context = *session->begin_recording_internal(true);
  auto area = scope.chart_field("", {}, 4343, "AXTextArea");
  ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false));
  EXPECT_EQ(targets->target_lines(), paste_target::FieldLines::Multi);
  auto plain = insert(note);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(desktop.value_of(area), note);
}

TEST_F(ClipboardTest, RichPasteFallbacks) {
  // Refused rich item while trusted: plain text, no message, no keystroke.
  target_field("", {});
  native::sim_pasteboard().refuse_rich_items(true);
  auto r = paste_rtf_with_plain_fallback("{\\rtf1 N}", "<p>N</p>", "N", t.app(), *session, context);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, PasteResult::ClipboardReady);
  // Equality covers the empty parts as well: no RTF or HTML is left beside the plain text.
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{.plain = "N"});
  EXPECT_TRUE(r->fallback_message.empty());
  EXPECT_EQ(desktop.pastes(), 0);

  // Untrusted: the rich item, the Enable Accessibility message, nothing pasted.
  native::sim_pasteboard().refuse_rich_items(false);
  desktop.set_trusted(false);
  r = paste_rtf_with_plain_fallback("{\\rtf1 N}", "<p>N</p>", "N", t.app(), *session, context);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, PasteResult::ClipboardReady);
  // The formatted item stays, so a paste by hand still gives the formatted note.
  EXPECT_EQ(native::sim_pasteboard().read().rtf, "{\\rtf1 N}");
  EXPECT_EQ(r->fallback_message, kEnableAccessibility.sim);
  EXPECT_EQ(desktop.pastes(), 0);

  // Cancelled during the 100 ms wait: our RTF is taken back.
  desktop.set_trusted(true);
  at_sleep(100, [&] { session->cancel_recording(); });
  EXPECT_EQ(paste_rtf_with_plain_fallback("{\\rtf1 N}", "<p>N</p>", "N", t.app(), *session, context).error().message,
            kStale);
  // The plain text and the HTML leave with the RTF, as one item.
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{});
}

TEST_F(ClipboardTest, ApplyPasteResultShowsTheOutcomeAndEndsTheOperation) {
  const std::pair<PasteResult, const char*> cases[] = {{PasteResult::PastedVerified, "inserted"},
                                                       {PasteResult::PasteSentUnverified, "sent"},
                                                       {PasteResult::ClipboardReady, "copied"}};
  // Starts an operation without a captured field, so the last check of the round has something to
  // see ended.
  for (auto [result, state] : cases) {
    (void)targets->recording_started(false, false, context.operation_id, false);
    // Cleared in each round, so exactly one state event belongs to the result at hand.
    t.events().clear();
    overlay::apply_paste_result(t.app(), result, context.operation_id);
    auto shown = t.events().named("overlay-state-changed");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].payload, (nlohmann::json{{"state", state}}));
    EXPECT_EQ(companion->states.back(), state);
    EXPECT_FALSE(targets->state().operation_active);
  }
  // The log was last cleared before the ClipboardReady round, so this counts that round alone and
  // relies on it being last in the table.
  EXPECT_EQ(t.events().named("clipboard-ready").size(), 1u);

  // The asker's report: the fallback's message through the companion, then the overlay's state.
  companion->errors.clear();
  overlay::report_paste_outcome(t.app(), context, PasteOutcome{PasteResult::ClipboardReady, std::string(kNotConfirmed)});
  // The message is passed on once and unchanged, and the state still ends as "copied", so the
  // overlay shows both.
  EXPECT_EQ(companion->errors, std::vector<std::string>{std::string(kNotConfirmed)});
  EXPECT_EQ(companion->states.back(), "copied");
}

}  // namespace
}  // namespace corvale::clipboard
