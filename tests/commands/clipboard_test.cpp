/*
 * Runs the copy, paste and last-note commands inside the test process and checks what each leaves
 * in the focused field, the pasteboard, the note cache, the tray icon and the emitted events. The
 * fixture supplies a signed-in user with a current recording, whose operation context most calls
 * carry. Insertion tests first call target_field, so that the operation has a field to write to.
 * Most commands are invoked by name with JSON arguments, as a page would do; the queued insertion
 * jobs are also run directly, to reach failures that arise after a command was accepted.
 */
#include "commands/clipboard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "commands/offline_password.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "host/app.h"
#include "host/tray.h"
#include "identity/local_scribes.h"
#include "identity/offline_password.h"
#include "native/desktop.h"
#include "settings/settings_store.h"
#include "shell/tray.h"
#include "support/log_capture.h"
#include "support/null_companion.h"
#include "support/shell_app.h"
#include "support/sim_desktop.h"
#include "util/rate_limiter.h"

namespace corvale::commands {
namespace {

using last_scribe::LastScribeCache;
using paste_target::PasteTargetSession;
using native::AxRange;
using nlohmann::json;
using testing::SimDesktopScope;

const std::string kStale = "Operation context is stale";

// Notes when the overlay is told to go idle, to show the order of finish_streaming_output.
struct OrderCompanion : testing::NullCompanion {
  // Empty unless a test sets it, in which case report does nothing more than the null companion
  // would need.
  std::function<void()> on_idle;
  // The hook runs inside the call that reports the state, so a test can look at the program
  // halfway through a command.
  void report(host::App&, std::string_view state) override {
    if (state == "idle" && on_idle) on_idle();
  }
};

// The whole program's set-up on the simulated desktop, a user signed in and recording, and the
// field of another application focused. Every test signs in a user of its own, because the rate
// limiters are process-wide.
struct ClipboardCommands : ::testing::Test {
  SimDesktopScope scope;
  // Declared before the application because the configure function below reads it while the
  // application is being built.
  std::shared_ptr<OrderCompanion> companion = std::make_shared<OrderCompanion>();
  testing::ShellApp s{{.configure = [this](host::Builder& b) {
    b.plugin(native::make_desktop_plugin());
    // Registered under the interface type, while the fixture keeps the derived pointer so that
    // tests can set on_idle.
    b.manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
  }}};
  host::App& app = s.app();
  std::shared_ptr<UserSession> session = app.state<UserSession>().value();
  std::shared_ptr<PasteTargetSession> targets = app.state<PasteTargetSession>().value();
  std::shared_ptr<LastScribeCache> cache = app.state<LastScribeCache>().value();
  // The name of the running test is the user to sign in, which gives each test its own limiter
  // allowance.
  OperationContext context =
      testing::sign_in_and_record(*session, ::testing::UnitTest::GetInstance()->current_test_info()->name());

  // Runs before the members are destroyed, so no recording is left to keep the application from
  // quitting when it is torn down.
  ~ClipboardCommands() override { session->cancel_recording(); }

  // The field of another app has the focus and the operation remembers it.
  void target_field(const std::string& value = "", AxRange selection = {}) {
    (void)app.window("main")->hide();
    // The order matters: the main window is hidden and the chart field focused first, because
    // recording_started remembers the field that has the focus at that moment.
    scope.chart_field(value, selection);
    ASSERT_TRUE(targets->recording_started(true, true, context.operation_id, false));
  }
  Result<json> call(std::string_view cmd, json args) { return s.t().invoke(cmd, std::move(args)); }
  // The context is written out and parsed again, so the command has to decode it just as if it had
  // come from a page.
  Result<json> call_with_context(std::string_view cmd, json args, const OperationContext& c) {
    args["context"] = json::parse(c.to_json().dump());
    return call(cmd, std::move(args));
  }
  std::string field() { return SimDesktopScope::desktop().focused_field()->value; }
  std::string tray_icon() { return app.sim("tray", json::object()).value()["icon"]; }
  // Only the generation differs from the current context, one lower; user and operation stay the
  // same. A refusal therefore comes from the generation alone.
  OperationContext stale_context() {
    OperationContext old = context;
    old.recording_generation -= 1;
    return old;
  }
  // Each check that passes uses up one call, so the loop ends at the first refusal: with a limit
  // of 10, ten checks pass and the eleventh stops it. Only this user's allowance is spent.
  void exhaust(rate_limiter::RateLimiter& limiter) {
    while (limiter.check(context.user_id)) {
    }
  }
};

TEST_F(ClipboardCommands, GeneratedContentIsInsertedRawAndMarkdownAsItsPlainRendering) {
  target_field();
  // Generated content is inserted as it stands, so the asterisks reach the field.
  EXPECT_EQ(call_with_context("paste_generated_content", {{"content", "**Plan:** rest"}}, context).value(),
            "pasted_verified");
  EXPECT_EQ(field(), "**Plan:** rest");
  EXPECT_EQ(cache->get(context.user_id)->content, "**Plan:** rest");
  EXPECT_FALSE(targets->state().operation_active);  // a one-shot insertion ends its operation
  EXPECT_EQ(tray_icon(), "Idle");

  // The first insertion closed its operation, so a new one is opened, with an empty field.
  target_field();
  // The three escaped characters are what the UTF-8 bytes E2 80 99 of a right single quotation
  // mark look like when read as Windows-1252. Both the inserted text and the cached Markdown must
  // have a plain apostrophe in their place.
  const std::string note = "# Visit\nPatient\u00E2\u20AC\u2122s note\n\n- a\n- b";
  EXPECT_EQ(call_with_context("paste_markdown_as_plain", {{"markdown", note}}, context).value(), "pasted_verified");
  EXPECT_EQ(field(), "Visit\nPatient's note\n\n• a\n• b");
  EXPECT_EQ(cache->get(context.user_id)->content, "# Visit\nPatient's note\n\n- a\n- b");  // normalised Markdown

  // The later copy takes the cached Markdown, rich by default.
  EXPECT_EQ(call("copy_last_scribe", nullptr).value(), "# Visit\nPatient's note\n\n- a\n- b");
  auto board = native::sim_pasteboard().read();
  EXPECT_EQ(board.plain, "Visit\nPatient's note\n\n• a\n• b");
  ASSERT_TRUE(board.rtf);
  EXPECT_TRUE(board.rtf->starts_with(markdown_clipboard::kRtfHeader));
  EXPECT_TRUE(board.html && board.html->starts_with("<div><h1 "));
}

TEST_F(ClipboardCommands, RichPasteInsertsTheNoteAndCachesItsMarkdown) {
  // The text is 7 characters long, so {7, 0} is a caret at its end with nothing selected, and the
  // note lands after the existing words.
  target_field("Chart: ", {7, 0});
  EXPECT_EQ(call_with_context("paste_markdown_as_rtf", {{"markdown", "**Plan:** rest"}}, context).value(),
            "pasted_verified");
  EXPECT_EQ(field(), "Chart: Plan: rest");  // the simulated field takes the plain type
  // The field shows only the plain form, so the bold run is looked for in the RTF left on the
  // pasteboard.
  EXPECT_NE(native::sim_pasteboard().read().rtf->find("{\\b1\\i0\\strike0\\f0 Plan:}"), std::string::npos);
  EXPECT_EQ(cache->get(context.user_id)->content, "**Plan:** rest");
  EXPECT_EQ(s.t().events().named("overlay-state-changed").back().payload["state"], "inserted");
}

TEST_F(ClipboardCommands, StaleContextChangesNothing) {
  target_field();
  // Sets an icon other than Idle, so that a refused command which reset the tray would be noticed
  // at the end.
  tray::change_tray_icon(app, tray::TrayIconState::Recording);
  const auto old = stale_context();
  // The commands are split into two loops because they name their text argument differently:
  // content here, markdown in the next.
  for (const char* cmd : {"paste_generated_content", "paste_transcript_chunk", "copy_operation_text"})
    EXPECT_EQ(call_with_context(cmd, {{"content", "x"}}, old).error().message, kStale) << cmd;
  for (const char* cmd : {"paste_markdown_as_plain", "paste_markdown_as_rtf"})
    EXPECT_EQ(call_with_context(cmd, {{"markdown", "x"}}, old).error().message, kStale) << cmd;
  EXPECT_EQ(call_with_context("set_last_scribe", {{"content", "x"}, {"templateName", nullptr}}, old).error().message,
            kStale);
  EXPECT_EQ(call_with_context("finish_streaming_output", json::object(), old).error().message, kStale);

  // From here on each possible side effect is checked in turn: pasteboard, cache, field, open
  // operation, overlay events, tray and recording.
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{});
  EXPECT_FALSE(cache->get(context.user_id));
  EXPECT_EQ(field(), "");
  EXPECT_TRUE(targets->state().operation_active);
  EXPECT_TRUE(s.t().events().named("overlay-state-changed").empty());
  EXPECT_TRUE(s.t().events().named("hide-overlay").empty());
  EXPECT_EQ(tray_icon(), "Recording");
  EXPECT_TRUE(session->recording_context());
}

TEST_F(ClipboardCommands, PasteCommandsCheckTheContextBeforeTheLimiter) {
  target_field();
  // With the allowance gone, the error tells which check came first. A stale context still gets
  // the stale answer, so the limiter was not asked.
  exhaust(paste_rate_limiter());
  EXPECT_EQ(call_with_context("paste_markdown_as_rtf", {{"markdown", "x"}}, stale_context()).error().message, kStale);
  const std::string refused =
      "Rate limit exceeded: Maximum 50 insertion operations per 10 second(s). Please try again later.";
  // Plain paste and transcript chunks are both refused after one limiter was emptied, so they draw
  // on the same allowance of 50.
  EXPECT_EQ(call_with_context("paste_markdown_as_plain", {{"markdown", "x"}}, context).error().message, refused);
  EXPECT_EQ(call_with_context("paste_transcript_chunk", {{"content", "x"}}, context).error().message, refused);
  EXPECT_FALSE(native::sim_pasteboard().read().plain);
}

TEST_F(ClipboardCommands, CopyOperationTextChecksSizeThenLimiterThenContext) {
  EXPECT_EQ(call_with_context("copy_operation_text", {{"content", "visit text"}}, context).value(), nullptr);
  EXPECT_EQ(native::sim_pasteboard().read().plain, "visit text");
  EXPECT_EQ(s.t().events().named("clipboard-ready").size(), 2u);  // also through the pill

  native::sim_pasteboard().fail_plain_writes("busy");
  EXPECT_EQ(call_with_context("copy_operation_text", {{"content", "x"}}, context).error().message,
            "Failed to copy text: busy");
  native::sim_pasteboard().fail_plain_writes("");

  // Once the limiter is spent, the size error below can only appear if the size is checked before
  // it.
  exhaust(clipboard_copy_rate_limiter());
  EXPECT_EQ(call_with_context("copy_operation_text", {{"content", std::string(kMaxCopyBytes + 1, 'a')}}, context)
                .error()
                .message,
            "The text is too large to copy.");
  // Exactly kMaxCopyBytes is still allowed: the call passes the size check and is stopped by the
  // limiter instead.
  EXPECT_EQ(
      call_with_context("copy_operation_text", {{"content", std::string(kMaxCopyBytes, 'a')}}, context).error().message,
      "Rate limit exceeded: Maximum 10 copy operations per 10 second(s). Please try again later.");
  // The count is still that of the first copy, so neither the failed write nor the refusals
  // announced anything.
  EXPECT_EQ(s.t().events().named("clipboard-ready").size(), 2u);
}

TEST_F(ClipboardCommands, FailedPlainInsertionStillCachesAndFailedRichInsertionDoesNot) {
  target_field();
  tray::change_tray_icon(app, tray::TrayIconState::Transcribing);
  native::sim_pasteboard().fail_plain_writes("busy");
  // Runs the job directly on the main loop. The inserted text and the text to cache are given
  // different values, so the cache check shows which of the two was stored.
  auto plain = app.post_and_wait(
      [&] { return run_plain_insertion(app, *session, cache.get(), "plain text", context, "# note"); });
  EXPECT_EQ(plain.error().message, clipboard::kClipboardWriteFailed);
  EXPECT_EQ(cache->get(context.user_id)->content, "# note");
  EXPECT_EQ(tray_icon(), "Idle");
  EXPECT_TRUE(targets->state().operation_active);  // nothing was inserted: the operation stays open

  // The plain insertion has just filled the cache; without clearing it, the last check of this
  // test could not tell whether the rich one had stored anything.
  cache->clear();
  // The plain write failure set above is still in force, so now neither a rich item nor plain text
  // can be written.
  native::sim_pasteboard().refuse_rich_items(true);
  const auto formats = markdown_clipboard::markdown_to_clipboard_formats("# note");
  auto rich =
      app.post_and_wait([&] { return run_rich_insertion(app, *session, cache.get(), formats, context, "# note"); });
  EXPECT_EQ(rich.error().message, clipboard::kClipboardWriteFailed);
  EXPECT_FALSE(cache->get(context.user_id));
}

TEST_F(ClipboardCommands, InsertionJobWhoseContextWentStale) {
  target_field();
  tray::change_tray_icon(app, tray::TrayIconState::Transcribing);
  // The context was current when the operation began, and cancelling the recording outdates it
  // before the job runs. The job must therefore check it again and not rely on the check made by
  // the command.
  session->cancel_recording();  // while the job waited
  const auto formats = markdown_clipboard::markdown_to_clipboard_formats("# note");
  auto rich = app.post_and_wait([&] { return run_rich_insertion(app, *session, cache.get(), formats, context, "n"); });
  EXPECT_EQ(rich.error().message, kStale);
  EXPECT_EQ(tray_icon(), "Transcribing");  // left alone

  // Unlike the rich job above, the plain one puts the tray back to Idle even when its context is
  // stale, but it still caches and inserts nothing.
  auto plain = app.post_and_wait([&] { return run_plain_insertion(app, *session, cache.get(), "t", context, "n"); });
  EXPECT_EQ(plain.error().message, kStale);
  EXPECT_FALSE(cache->get(context.user_id));
  EXPECT_TRUE(s.t().events().named("overlay-state-changed").empty());
  EXPECT_EQ(tray_icon(), "Idle");
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{});
}

TEST_F(ClipboardCommands, StreamingOutputStaysOpenUntilFinished) {
  target_field();
  EXPECT_EQ(call_with_context("paste_transcript_chunk", {{"content", "Patient "}}, context).value(), "pasted_verified");
  EXPECT_EQ(call_with_context("paste_transcript_chunk", {{"content", "stable."}}, context).value(), "pasted_verified");
  EXPECT_EQ(field(), "Patient stable.");
  // A chunk keeps the operation and its token alive so that the next one can follow, and neither
  // fills the cache nor changes the overlay.
  EXPECT_TRUE(targets->active_token());
  EXPECT_FALSE(cache->get(context.user_id));
  EXPECT_TRUE(s.t().events().named("overlay-state-changed").empty());

  // A chunk that could only reach the clipboard leaves the output open too.
  ASSERT_TRUE(app.sim("permissions", {{"accessibility", false}}));
  // With the accessibility permission withdrawn the text cannot be typed into the field, so it is
  // left on the clipboard and the answer says so.
  EXPECT_EQ(call_with_context("paste_transcript_chunk", {{"content", " More."}}, context).value(), "clipboard_ready");
  EXPECT_TRUE(targets->state().operation_active);

  // Gives the tray a state that finishing must change, so the snapshot below can tell whether that
  // had happened yet.
  tray::change_tray_icon(app, tray::TrayIconState::Recording);
  struct Seen {
    bool operation_active, recording_current;
    std::string icon;
  };
  // Stays empty if the overlay is never told to go idle, which the assertion after the call would
  // catch.
  std::optional<Seen> seen;
  // Takes the snapshot at the moment the overlay goes idle, in the middle of
  // finish_streaming_output.
  companion->on_idle = [&] {
    seen = Seen{targets->state().operation_active, session->recording_context().has_value(),
                app.state<host::TrayIcon>().value()->icon_name()};
  };
  EXPECT_EQ(call_with_context("finish_streaming_output", json::object(), context).value(), nullptr);
  ASSERT_TRUE(seen);
  // The operation ended before the overlay was hidden; tray and recording came after.
  EXPECT_FALSE(seen->operation_active);
  // The recording is still current at this point, but gone once the command has returned.
  EXPECT_TRUE(seen->recording_current);
  EXPECT_EQ(seen->icon, "Recording");
  EXPECT_EQ(tray_icon(), "Idle");
  EXPECT_FALSE(session->recording_context());
  EXPECT_EQ(s.t().events().named("hide-overlay").size(), 2u);  // also through the pill
}

TEST_F(ClipboardCommands, PasteAfterTheMainLoopEndedIsNotScheduled) {
  session->cancel_recording();  // a recording would keep the application from quitting
  s.t().stop();
  // Cancelling made the old context stale. A new recording gives a current one, so the call fails
  // at scheduling and not at the context check.
  context = session->begin_recording_internal(true).value();
  // The function is called directly, because the loop that would serve an invoked command has been
  // stopped.
  EXPECT_EQ(paste_generated_content(app, "x", context).error().message,
            "Failed to schedule text insertion: The main thread is no longer running.");
  EXPECT_FALSE(native::sim_pasteboard().read().plain);
}

TEST_F(ClipboardCommands, CopyMarkdownFollowsTheRichTextSetting) {
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "# Title\nBody"}}).value(), nullptr);
  auto board = native::sim_pasteboard().read();
  EXPECT_EQ(board.plain, "Title\nBody");
  EXPECT_TRUE(board.rtf && board.html);

  // A refused rich item falls back to the plain text alone.
  native::sim_pasteboard().refuse_rich_items(true);
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "**x**"}}).value(), nullptr);
  // Comparing the whole item shows that no RTF or HTML was left behind by the earlier copy.
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{.plain = "x"});
  // Rich items are still refused, so the fallback fails too. The error speaks of a note here, but
  // of text below, where rich text is switched off and only plain text is tried.
  native::sim_pasteboard().fail_plain_writes("busy");
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "**x**"}}).error().message, "Failed to copy note: busy");

  // Lifts the simulated failures, so the next copy can succeed and its result depends on the
  // setting alone.
  native::sim_pasteboard().reset();
  ASSERT_TRUE(settings::edit_settings(app, [](settings::AppSettings& st) { st.rich_text_enabled = false; }));
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "| A | B |\n|---|---|\n| 1 | 2 |"}}).value(), nullptr);
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{.plain = "A\tB\n\n1\t2"});
  native::sim_pasteboard().fail_plain_writes("busy");
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "x"}}).error().message, "Failed to copy text: busy");
  // These copies stay silent, whereas copy_operation_text emits clipboard-ready.
  EXPECT_TRUE(s.t().events().named("clipboard-ready").empty());
}

// What is copied is pasted next into a chart: plain or rich, it reaches the clipboard without
// hidden controls, tab and line breaks kept.
TEST_F(ClipboardCommands, CopiesCarryNoHiddenControls) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the embedded NUL, where a C string would end at "BP". The
  // literal is split before 80 because those digits would otherwise be read as part of the hex
  // escape. NUL, ESC and U+202E, the right-to-left override, are dropped; the tab and line break
  // stay.
  EXPECT_EQ(call_with_context("copy_operation_text", {{"content", "BP\0 120\x1b\t\xe2\x80\xae" "80\n"s}}, context)
                .value(),
            nullptr);
  EXPECT_EQ(native::sim_pasteboard().read().plain, "BP 120\t80\n");

  // The bytes E2 81 A6 are U+2066, a left-to-right isolate, and 7F is DEL. Neither is visible, and
  // both must be gone from the result.
  EXPECT_EQ(call("copy_markdown_formatted", {{"markdown", "**Dose**\0 5\xe2\x81\xa6 mg\x7f"s}}).value(), nullptr);
  auto board = native::sim_pasteboard().read();
  EXPECT_EQ(board.plain, "Dose 5 mg");
  ASSERT_TRUE(board.rtf && board.html);
  // The HTML is searched as well, because a target that takes rich text would not use the plain
  // form checked above.
  EXPECT_EQ(board.html->find("\xe2\x81\xa6"), std::string::npos);
  EXPECT_EQ(board.html->find('\x7f'), std::string::npos);
}

TEST_F(ClipboardCommands, CopyLastScribeFromCacheThenLocalNotes) {
  auto scribes = app.state<corvale::local_scribes::LocalScribesManager>().value();
  auto passwords = app.state<corvale::offline_password::OfflinePasswordManager>().value();
  const std::string user = context.user_id;
  EXPECT_EQ(call("copy_last_scribe", nullptr).error().message, "No scribe content available to copy");

  // An older readable note, then a newer one sealed with the offline password and locked.
  ASSERT_TRUE(scribes->add_entry(user, "Older", "**Older** note", std::nullopt));
  guards::SessionUser signed_in(*session);
  ASSERT_TRUE(offline_password::setup_offline_password(app.data_dir().value(), *passwords, signed_in, "abc_defg1",
                                                       "abc_defg1"));
  // Added after the password was set up, so it is sealed, and the lock below makes it unreadable.
  ASSERT_TRUE(scribes->add_entry(user, "Newer", "Newer note", std::nullopt));
  ASSERT_TRUE(offline_password::lock_offline_session(*passwords, signed_in));
  // The locked newer note is passed over and the search goes on to the older one, instead of
  // failing at the first entry.
  EXPECT_EQ(call("copy_last_scribe", nullptr).value(), "**Older** note");
  EXPECT_EQ(native::sim_pasteboard().read().plain, "Older note");

  // The cached note wins, and is answered as stored.
  ASSERT_TRUE(call_with_context("set_last_scribe", {{"content", "Cached\u00E2\u20AC\u2122"}, {"templateName", "SOAP"}},
                                context));
  EXPECT_EQ(cache->get(user)->template_name, "SOAP");
  EXPECT_EQ(call("copy_last_scribe", nullptr).value(), "Cached\u00E2\u20AC\u2122");
  // Only the pasteboard text is repaired; the answer above keeps the damaged characters, because
  // set_last_scribe stored them untouched.
  EXPECT_EQ(native::sim_pasteboard().read().plain, "Cached'");

  // With only locked notes there is nothing to copy.
  cache->clear();
  // Entries come newest first, so the last one is the older, readable note. Deleting it leaves
  // only the sealed one.
  auto older = scribes->get_entries(user).value().back();
  ASSERT_TRUE(scribes->delete_entry(user, older.id));
  EXPECT_EQ(call("copy_last_scribe", nullptr).error().message, "No scribe content available to copy");

  // Another user's cached text is never copied.
  cache->set("someone-else", "theirs", std::nullopt);
  EXPECT_EQ(call("copy_last_scribe", nullptr).error().message, "No scribe content available to copy");
}

TEST_F(ClipboardCommands, SignedOutCopiesAreRefused) {
  session->cancel_recording();
  // Beginning the logout is enough: the copies are refused without any further step to complete
  // it.
  ASSERT_TRUE(session->begin_logout());
  for (const char* cmd : {"copy_last_scribe", "copy_markdown_formatted"})
    EXPECT_EQ(call(cmd, {{"markdown", "x"}}).error().message, "Authentication required: No user logged in") << cmd;
  EXPECT_EQ(native::sim_pasteboard().read(), native::PasteboardItem{});
}

TEST_F(ClipboardCommands, TrayItemCopiesTheLastNote) {
  // A menu click has no caller to answer, so the click itself succeeds and a failed copy shows
  // only as a warning in the log.
  testing::LogCapture log{"corvale::shell::tray", spdlog::level::warn};
  ASSERT_TRUE(app.sim("menu_click", {{"id", "copy_last_scribe"}}));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].second, "Could not copy last note: No scribe content available to copy");

  auto scribes = app.state<corvale::local_scribes::LocalScribesManager>().value();
  ASSERT_TRUE(scribes->add_entry(context.user_id, "Visit", "# Visit\nStable.", std::nullopt));
  ASSERT_TRUE(app.sim("menu_click", {{"id", "copy_last_scribe"}}));
  EXPECT_EQ(native::sim_pasteboard().read().plain, "Visit\nStable.");
  // Still the one warning from the first click, so the successful copy logged none.
  EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace
}  // namespace corvale::commands
