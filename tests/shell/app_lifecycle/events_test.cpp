/*
 * Checks how closing, theme changes, exit requests and update checks show up in windows,
 * activation policy, tray and page events. Window events are handled on the application's loop, so
 * a test that causes one calls settle() before looking, whereas the effects of show_main_window
 * can be read as soon as it returns.
 */
#include "shell/app_lifecycle/events.h"

#include <thread>

#include <gtest/gtest.h>

#include "host/tray.h"
#include "shell/tray.h"
#include "support/shell_app.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Window events reach the handler through the loop; an empty job behind them waits for them.
void settle(host::App& app) {
  ASSERT_TRUE(app.post_and_wait([] { return 0; }));
}

TEST(WindowEvents, ClosingHidesTheWindowAndDropsTheDockIcon) {
  testing::ShellApp s;
  auto main = s.app().window("main");
  ASSERT_TRUE(main->is_visible());
  main->close();
  settle(s.app());
  // The window has to outlive its closing, because show_main_window brings the same one back
  // below.
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible());
  EXPECT_EQ(s.app().activation_policy(), host::ActivationPolicy::Accessory);
  app_lifecycle::show_main_window(s.app());
  EXPECT_TRUE(main->is_visible());
  EXPECT_EQ(s.app().activation_policy(), host::ActivationPolicy::Regular);
}

TEST(WindowEvents, ThemeChangeBringsBackTheIdleMenu) {
  testing::ShellApp s;
  auto icon = s.app().state<host::TrayIcon>().value();
  // Puts the tray into its recording state first; otherwise the idle menu found at the end would
  // prove nothing.
  tray::update_tray_menu_with_timer(s.app(), tray::TrayIconState::Recording, "00:03");
  icon->set_title("00:03");
  // Picks the theme not in use, so this is a real change whichever one the app started with.
  s.app().windows().set_theme(s.app().windows().theme() == host::Theme::Dark ? host::Theme::Light : host::Theme::Dark);
  settle(s.app());
  EXPECT_EQ(testing::tray_menu_ids(s.app()).front(), "version");
  EXPECT_EQ(icon->title(), std::nullopt);
}

TEST(RunEvents, ExitIsRefusedWhileARecordingIsCurrent) {
  testing::ShellApp s;
  auto session = s.app().state<user_session::UserSession>().value();
  auto context = testing::sign_in_and_record(*session);
  ASSERT_TRUE(s.app().window("main")->hide());
  // Each refused request sends its own event, hence the wait for two.
  s.app().request_exit(0);
  s.app().request_exit(0);
  ASSERT_TRUE(s.t().events().wait_for("active-visit-before-quit", 2));
  settle(s.app());  // still serving
  // The window was hidden above, so a refused exit must have shown it.
  EXPECT_TRUE(s.app().window("main")->is_visible());

  session->finish_recording(context);
  EXPECT_EQ(s.t().stop(), 0);
  // Still two: with the recording finished, stopping the app asked nothing more.
  EXPECT_EQ(s.t().events().named("active-visit-before-quit").size(), 2u);
}

TEST(UpdateCheck, CommandAsksEveryWindowWithoutShowingOne) {
  testing::ShellApp s;
  ASSERT_TRUE(s.app().window("main")->hide());
  auto answer = s.t().invoke("trigger_update_check");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, nullptr);
  auto seen = s.t().events().named("check-for-updates");
  // One event without a target reaches all windows, in place of one event for each.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, nullptr);
  EXPECT_EQ(seen[0].target, std::nullopt);
  EXPECT_FALSE(s.app().window("main")->is_visible());
}

TEST(ShowMainWindow, ShowsFocusesAndMakesTheAppRegular) {
  testing::TestApp t;
  auto main = t.app().window("main");
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(t.app().set_activation_policy(host::ActivationPolicy::Accessory));
  app_lifecycle::show_main_window(t.app());
  EXPECT_TRUE(main->is_visible());
  EXPECT_TRUE(main->is_focused());
  EXPECT_EQ(t.app().activation_policy(), host::ActivationPolicy::Regular);
}

TEST(ShowMainWindow, WithoutAMainWindowChangesNothing) {
  testing::TestApp t({.context = [](host::Context& c) { c.windows.clear(); }});
  ASSERT_TRUE(t.app().set_activation_policy(host::ActivationPolicy::Accessory));
  app_lifecycle::show_main_window(t.app());
  // The policy is left alone when there is no window to show, so no Dock icon appears for nothing.
  EXPECT_EQ(t.app().activation_policy(), host::ActivationPolicy::Accessory);
}

}  // namespace
}  // namespace corvale
