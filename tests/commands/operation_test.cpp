/*
 * Runs cancel_operation and finish_recording through a test app and checks the state they leave in
 * the session, the shortcut toggles and the tray. Cancelling clears the toggles and resets the
 * tray menu whether or not a recording is running; with a recording it also drops the session's
 * context and sends one event. Finishing with nothing recording changes no toggle.
 */
#include "commands/operation.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "host/tray.h"
#include "settings/shortcut.h"
#include "shell/tray.h"
#include "support/shell_app.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using corvale::user_session::UserSession;

void set_toggles(host::App& app, bool value) {
  auto toggles = app.state<shortcut::ShortcutToggleStates>().value();
  std::lock_guard l(toggles->mu);
  toggles->active = {{"transcribe", value}, {"workspace", value}};
}

bool any_toggle(host::App& app) {
  auto toggles = app.state<shortcut::ShortcutToggleStates>().value();
  std::lock_guard l(toggles->mu);
  return std::ranges::any_of(toggles->active, [](const auto& kv) { return kv.second; });
}

// Registers the toggle states while the app is being built. The two helpers above unwrap that
// state without a check, so they work only on an app made with these options.
testing::TestAppOptions with_toggles() {
  return {.configure = [](host::Builder& b) { b.manage(std::make_shared<shortcut::ShortcutToggleStates>()); }};
}

TEST(CancelOperation, DuringARecordingMakesItsContextStaleAndTellsThePages) {
  testing::ShellApp s(with_toggles());
  auto session = s.app().state<UserSession>().value();
  auto context = testing::sign_in_and_record(*session);
  set_toggles(s.app(), true);
  tray::update_tray_menu_with_timer(s.app(), tray::TrayIconState::Recording, "00:02");

  auto answer = s.t().invoke("cancel_operation");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, nullptr);
  auto cancelled = s.t().events().named("operation-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload, json(context.to_json()));
  EXPECT_EQ(cancelled[0].target, std::nullopt);
  EXPECT_FALSE(session->is_current(context));
  EXPECT_EQ(session->recording_context(), std::nullopt);
  // The test still holds a copy of the context, as late work from the recording would;
  // authorization must refuse it even though the callback itself would succeed.
  EXPECT_EQ(session->with_recording_authorization(context, [] { return Result<>{}; }).error().message,
            "Operation context is stale");
  EXPECT_FALSE(any_toggle(s.app()));
  EXPECT_EQ(s.app().state<host::TrayIcon>().value()->icon_name(), "Idle");
  EXPECT_EQ(testing::tray_menu_ids(s.app()).front(), "version");
}

TEST(CancelOperation, WithNothingRunningStillResetsButSendsNothing) {
  testing::ShellApp s(with_toggles());
  set_toggles(s.app(), true);
  // The tray is made to look busy although no recording exists, so the return to the idle menu can
  // be seen.
  tray::update_tray_menu_with_timer(s.app(), tray::TrayIconState::Transcribing, std::nullopt);
  ASSERT_TRUE(s.t().invoke("cancel_operation"));
  EXPECT_TRUE(s.t().events().named("operation-cancelled").empty());
  EXPECT_FALSE(any_toggle(s.app()));
  EXPECT_EQ(testing::tray_menu_ids(s.app()).front(), "version");
}

TEST(FinishRecording, WithNothingRecordingLeavesTheTogglesAlone) {
  testing::ShellApp s(with_toggles());
  set_toggles(s.app(), true);
  auto answer = s.t().invoke("finish_recording", json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(any_toggle(s.app()));
}

}  // namespace
}  // namespace corvale
