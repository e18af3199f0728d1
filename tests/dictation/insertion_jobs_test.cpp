/*
 * Exercises the jobs that put dictated text into another application's field, or leave it on the
 * clipboard, against a simulated desktop. A test sets the focus, calls start_recording so the
 * paste target is captured from that focus, then queues a job and waits for the application loop
 * to run it. Outcomes are read from state the job shares with the program: the simulated field and
 * pasteboard, the transcript cache, the overlay events, the session and the target session. The
 * focus has to be set before start_recording, since a later change does not alter the captured
 * target.
 */
#include "delivery/main_thread_jobs.h"
#include "dictation/insertion_jobs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/clipboard.h"
#include "delivery/last_scribe_cache.h"
#include "delivery/paste_target.h"
#include "host/app.h"
#include "native/desktop.h"
#include "native/permissions.h"
#include "overlay/companion.h"
#include "dictation/current_operation.h"
#include "support/log_capture.h"
#include "support/null_companion.h"
#include "support/shell_app.h"
#include "support/sim_desktop.h"

namespace corvale::insertion_jobs {
namespace {

using last_scribe::LastScribeCache;
using paste_target::PasteTargetSession;
using user_session::UserSession;
using native::AxRange;
using testing::SimDesktopScope;

// Keeps the text of each reported error and answers success, so a test can compare exactly what
// the user would be told. The lock is the base class's.
struct RecordingCompanion : testing::NullCompanion {
  std::vector<std::string> errors;
  Result<> report_recording_error(host::App&, const OperationContext&, std::string_view message) override {
    std::lock_guard l(mu);
    errors.emplace_back(message);
    return {};
  }
};

// The whole program's set-up on the simulated desktop; a dictation started as the start action
// starts one, and its text handed to the job as the stop task does.
struct InsertionJobsTest : ::testing::Test {
  // Declared first, so it is destroyed last and the simulated desktop outlives the application
  // below.
  SimDesktopScope scope;
  // Has to precede s, whose configure callback hands this pointer to the builder.
  std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
  testing::ShellApp s{{.configure = [this](host::Builder& b) {
    b.plugin(native::make_desktop_plugin());
    b.manage(std::static_pointer_cast<companion::CompanionAccess>(companion));
  }}};
  host::App& app = s.app();
  std::shared_ptr<UserSession> session = app.state<UserSession>().value();
  std::shared_ptr<PasteTargetSession> targets = app.state<PasteTargetSession>().value();
  std::shared_ptr<LastScribeCache> cache = app.state<LastScribeCache>().value();
  testing::LogCapture log{"corvale::delivery::clipboard", spdlog::level::info};
  OperationContext context = testing::sign_in_and_record(*session);

  // A recording still current would keep the application from quitting.
  ~InsertionJobsTest() override { session->cancel_recording(); }

  void start_recording() {
    // With our own window focused this is false and no target token is captured; with another
    // application's field focused it is true and there is one.
    const bool targeting = !clipboard::is_corvale_focused(app);
    (void)targets->recording_started(targeting, targeting, context.operation_id, false);
  }
  void other_app_focused(const std::string& value, AxRange selection) {
    (void)app.window("main")->hide();
    // The selection is a start and a length, so {6, 5} in "Hello world" covers "world" and {14, 0}
    // is a caret after fourteen characters.
    scope.chart_field(value, selection);
  }
  void run_job(std::string text) {
    // The call only queues the insertion; the empty job posted after it returns once the insertion
    // has run, so callers can check results straight away. A failed assertion here leaves this
    // helper only, and the test body goes on.
    ASSERT_TRUE(insert_local_dictation(app, context, std::move(text), cache));
    ASSERT_TRUE(app.post_and_wait([] { return 0; }));  // the loop runs jobs in order
  }
  std::vector<std::string> overlay_states() {
    std::vector<std::string> out;
    for (const auto& e : s.t().events().named("overlay-state-changed")) out.push_back(e.payload["state"]);
    return out;
  }
  bool logged(std::string_view text) {
    for (const auto& [level, message] : log.records())
      if (message.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(InsertionJobsTest, FieldOfAnotherAppGetsTheTextVerified) {
  // The five selected characters are replaced: "Hello " stays and "there" takes the place of
  // "world". The text before the selection already ends in a space, so none is added.
  other_app_focused("Hello world", AxRange{6, 5});
  start_recording();
  ASSERT_TRUE(targets->active_token());
  run_job("there");
  EXPECT_EQ(SimDesktopScope::desktop().focused_field()->value, "Hello there");
  EXPECT_TRUE(logged("result=PastedVerified"));
  EXPECT_EQ(overlay_states(), std::vector<std::string>{"inserted"});
  auto cached = cache->get(context.user_id);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->content, "there");
  EXPECT_TRUE(companion->errors.empty());
  EXPECT_FALSE(session->recording_context());  // finished
  EXPECT_FALSE(targets->state().operation_active);
  EXPECT_EQ(app.sim("tray", nlohmann::json::object()).value()["icon"], "Idle");
}

TEST_F(InsertionJobsTest, LeadingSpaceGoesIntoTheFieldButNotIntoTheCache) {
  // The caret stands right after the "e" of "stable", so the insertion puts a space in front of
  // the text. The cache keeps the words as dictated, fit for use elsewhere.
  other_app_focused("Patient stable", AxRange{14, 0});
  start_recording();
  run_job("and afebrile.");
  EXPECT_EQ(SimDesktopScope::desktop().focused_field()->value, "Patient stable and afebrile.");
  EXPECT_EQ(cache->get(context.user_id)->content, "and afebrile.");
}

TEST_F(InsertionJobsTest, UntrustedLeavesTheTextOnTheClipboardWithTheEnableMessage) {
  other_app_focused("", {});
  start_recording();
  // Withdrawn after the recording began, which shows that the permission at insertion time decides
  // between pasting and copying.
  ASSERT_TRUE(app.sim("permissions", {{"accessibility", false}}));
  run_job("dictated");
  EXPECT_EQ(native::sim_pasteboard().read().plain, "dictated");
  EXPECT_EQ(SimDesktopScope::desktop().pastes(), 0);
  EXPECT_EQ(overlay_states(), std::vector<std::string>{"copied"});
  EXPECT_EQ(companion->errors, std::vector<std::string>{std::string(clipboard::kEnableAccessibility.sim)});
  // Once application-wide and once more through the pill that set-up created.
  EXPECT_EQ(s.t().events().named("clipboard-ready").size(), 2u);
  EXPECT_FALSE(targets->state().operation_active);
}

TEST_F(InsertionJobsTest, OwnWindowFocusedAtStartAsksToClickTheFieldFirst) {
  ASSERT_TRUE(clipboard::is_corvale_focused(app));
  start_recording();
  EXPECT_FALSE(targets->active_token());
  // Too late to count: the target was settled when the recording started, so the text is copied
  // and not pasted into this field.
  scope.chart_field("", {});  // the user moves to the chart afterwards
  run_job("dictated");
  EXPECT_EQ(native::sim_pasteboard().read().plain, "dictated");
  EXPECT_EQ(SimDesktopScope::desktop().pastes(), 0);
  EXPECT_EQ(overlay_states(), std::vector<std::string>{"copied"});
  EXPECT_EQ(companion->errors, std::vector<std::string>{std::string(clipboard::kNoCapturedField)});
  EXPECT_TRUE(logged("click the field before recording."));
}

TEST_F(InsertionJobsTest, StaleJobDoesNothing) {
  other_app_focused("", {});
  start_recording();
  // The job is still accepted and run, but its context is no longer the current recording, so it
  // must leave clipboard, cache and overlay untouched.
  session->cancel_recording();
  run_job("late");
  EXPECT_FALSE(native::sim_pasteboard().read().plain);
  EXPECT_FALSE(cache->get(context.user_id));
  EXPECT_TRUE(overlay_states().empty());
}

TEST_F(InsertionJobsTest, InsertionErrorIsReportedAndTheTextStaysRecoverable) {
  other_app_focused("", {});
  start_recording();
  // Makes the insertion itself fail. The text must still reach the cache, and the recording must
  // still end.
  native::sim_pasteboard().fail_plain_writes("busy");
  run_job("dictated");
  EXPECT_EQ(companion->errors, std::vector<std::string>{std::string(kInsertionFailed)});
  EXPECT_EQ(cache->get(context.user_id)->content, "dictated");
  EXPECT_FALSE(session->recording_context());
}

TEST_F(InsertionJobsTest, LiveFallbackCopyOnlyPastesNothing) {
  other_app_focused("", {});
  start_recording();
  // The last argument asks for a copy only, so the captured field is left alone. Unlike
  // insert_local_dictation, this road does not fill the cache.
  ASSERT_TRUE(insert_cloud_live_fallback(app, context, "final", true));
  ASSERT_TRUE(app.post_and_wait([] { return 0; }));
  EXPECT_EQ(native::sim_pasteboard().read().plain, "final");
  EXPECT_EQ(SimDesktopScope::desktop().pastes(), 0);
  EXPECT_TRUE(companion->errors.empty());
  EXPECT_EQ(overlay_states(), std::vector<std::string>{"copied"});
  EXPECT_FALSE(targets->state().operation_active);
  EXPECT_FALSE(cache->get(context.user_id));
}

TEST_F(InsertionJobsTest, LiveFallbackCopyThatFailsIsNotAnnouncedAsCopied) {
  other_app_focused("", {});
  start_recording();
  native::sim_pasteboard().fail_plain_writes("busy");
  // A failed copy shows no overlay state, only the error, yet both the recording and the paste
  // target are released.
  ASSERT_TRUE(insert_cloud_live_fallback(app, context, "final", true));
  ASSERT_TRUE(app.post_and_wait([] { return 0; }));
  EXPECT_TRUE(overlay_states().empty());
  EXPECT_EQ(companion->errors, std::vector<std::string>{std::string(kInsertionFailed)});
  EXPECT_FALSE(targets->state().operation_active);
  EXPECT_FALSE(session->recording_context());
}

TEST_F(InsertionJobsTest, CancellingTheOperationReleasesThePasteTarget) {
  other_app_focused("", {});
  start_recording();
  ASSERT_TRUE(targets->active_token());
  // Goes through the application rather than the session alone, so the paste target is let go
  // along with the recording.
  current_operation::cancel_current_operation(app);
  EXPECT_FALSE(targets->active_token());
  EXPECT_FALSE(targets->state().operation_active);
  EXPECT_EQ(s.t().events().named("hide-overlay").size(), 2u);  // also through the pill
}

TEST_F(InsertionJobsTest, MainThreadPasteAndTypingAnswerOnTheirChannels) {
  other_app_focused("", {});
  auto [paste_tx, paste_rx] = util::make_channel<bool>();
  ASSERT_TRUE(main_thread_jobs::paste_on_main_thread(app, "one", paste_tx));
  // Starts as the opposite of the expected answer, as typed does below, so the check passes only
  // on a value received from the job.
  bool pasted = false;
  ASSERT_EQ(paste_rx.recv_timeout(std::chrono::seconds(5), pasted), util::RecvStatus::Ok);
  EXPECT_TRUE(pasted);
  auto [type_tx, type_rx] = util::make_channel<Result<>>();
  ASSERT_TRUE(main_thread_jobs::type_on_main_thread(app, " two", type_tx));
  Result<> typed = fail("none");
  ASSERT_EQ(type_rx.recv_timeout(std::chrono::seconds(5), typed), util::RecvStatus::Ok);
  EXPECT_TRUE(typed);
  EXPECT_EQ(SimDesktopScope::desktop().focused_field()->value, "one two");
  EXPECT_EQ(app.try_state<native::MicrophonePermission>()->status(), 3);
}

}  // namespace
}  // namespace corvale::insertion_jobs
