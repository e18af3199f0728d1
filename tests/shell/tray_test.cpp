/*
 * Checks the tray from its parts up to the running shell. The menu builder is compared with full
 * tables of rows for each state, and the icon's picture is decoded, refused or made on demand. The
 * shell tests then change the state of a live app or click menu items through the simulator, and
 * read back the title, events, window and activation policy. A click is resolved against the menu
 * shown at that moment, so a test must bring the tray into the right state first.
 */
#include "shell/tray.h"

#include <thread>

#include <gtest/gtest.h>

#include "host/tray.h"
#include "support/shell_app.h"

namespace corvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tray::TrayIconState;

// "id|text" with "!" after a disabled item's text; "-" for a separator.
std::vector<std::string> rows(const std::vector<host::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) out.push_back(m.separator ? "-" : m.id + "|" + m.text + (m.enabled ? "" : "!"));
  return out;
}

TEST(TrayMenu, EveryStateHasItsItemsInOrder) {
  const std::vector<std::string> recording_tail{"-",
                                                "done|✓ Done Recording",
                                                "companion.pause|Pause visit",
                                                "companion.show|Show Overlay",
                                                "cancel|Cancel Recording",
                                                "-",
                                                "settings|Settings...",
                                                "check_updates|Check for Updates...",
                                                "-",
                                                "quit|Quit"};
  // Recording and paused menus differ in the first row and the pause item. With the head at 0 and
  // the separator at 1, "done" is row 2 and the pause item row 3.
  auto with_head = [&](std::string head, bool paused) {
    std::vector<std::string> v{std::move(head)};
    v.insert(v.end(), recording_tail.begin(), recording_tail.end());
    if (paused) v[3] = "companion.pause|Resume visit";
    return v;
  };
  struct Case {
    TrayIconState state;
    std::optional<std::string> timer;
    std::vector<std::string> expected;
  };
  // The timer takes the place of the state's own text: paused at "01:05" the head still reads
  // "Recording: 01:05", and the item "Resume visit" shows the pause. Transcribing ignores its
  // timer.
  const std::vector<Case> cases{
      {TrayIconState::Idle,
       std::nullopt,
       {"version|Corvale v0.6.1!", "companion.show|Show Overlay", "companion.home|Open Corvale", "-",
        "copy_last_scribe|Copy Last Scribe", "-", "settings|Settings...", "check_updates|Check for Updates...", "-",
        "quit|Quit"}},
      {TrayIconState::Recording, std::nullopt, with_head("timer|Recording…!", false)},
      {TrayIconState::Recording, "00:00", with_head("timer|⏱ Recording: 00:00!", false)},
      {TrayIconState::Paused, std::nullopt, with_head("timer|Paused!", true)},
      {TrayIconState::Paused, "01:05", with_head("timer|⏱ Recording: 01:05!", true)},
      {TrayIconState::Transcribing,
       "00:09",
       {"status|⏳ Transcribing...!", "-", "cancel|Cancel", "-", "settings|Settings...",
        "check_updates|Check for Updates...", "-", "quit|Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tray::to_string(c.state)) + " " + c.timer.value_or("-"));
    auto menu = tray::build_menu(c.state, c.timer, "0.6.1");
    EXPECT_EQ(rows(menu), c.expected);
    // Settings and Quit carry shortcuts; every other row, separators included, must have none.
    for (const auto& m : menu) {
      if (m.id == "settings") {
        EXPECT_EQ(m.accelerator, "Cmd+,");
      } else if (m.id == "quit") {
        EXPECT_EQ(m.accelerator, "Cmd+Q");
      } else {
        EXPECT_EQ(m.accelerator, std::nullopt);
      }
    }
  }
}

TEST(TrayIcon, BrandMarkDecodesAndBadImagesAreRefused) {
  auto image = tray::brand_mark_image();
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ((*image)->width, 256u);
  EXPECT_EQ((*image)->height, 256u);
  ASSERT_EQ((*image)->rgba.size(), 256u * 256u * 4u);
  // Pixels are four bytes with alpha last, so index 3 is the alpha of the first pixel.
  EXPECT_EQ((*image)->rgba[3], 0);                                // a transparent corner
  // Row 128, column 128 is pixel 32896, whose alpha lies at byte 32896 * 4 + 3 = 131587.
  EXPECT_EQ((*image)->rgba[(128u * 256u + 128u) * 4u + 3], 255);  // an opaque middle

  auto png = tray::brand_mark_png();
  // The first half keeps a valid PNG start, so the decoder has to notice the missing rest; the 64
  // equal bytes below fail from the start.
  std::vector<uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  EXPECT_FALSE(host::decode_png(truncated));
  std::vector<uint8_t> garbage(64, 0x42);
  EXPECT_FALSE(host::decode_png(garbage));
  host::TrayIcon::Options empty;
  // An image without size or pixels must not become an icon.
  empty.icon = std::make_shared<host::Image>();
  EXPECT_FALSE(host::TrayIcon::create(empty));
}

// A picture given by its source is made when first asked for, once, and kept; a source that
// makes nothing whole leaves the icon without a picture and is not asked again.
TEST(TrayIcon, PictureFromASourceIsMadeOnFirstUse) {
  int made = 0;
  host::TrayIcon::Options lazy;
  lazy.icon_source = [&made]() -> std::shared_ptr<const host::Image> {
    ++made;
    return *tray::brand_mark_image();
  };
  auto icon = host::TrayIcon::create(lazy);
  ASSERT_TRUE(icon);
  (*icon)->set_icon_name("Recording");
  // Naming the icon does not need the picture, so the source has not been asked yet.
  EXPECT_EQ(made, 0);
  ASSERT_TRUE((*icon)->icon());
  EXPECT_EQ((*icon)->icon()->width, 256u);
  // icon() has been called twice by now, and the second call used the kept picture.
  EXPECT_EQ(made, 1);

  int failed = 0;
  host::TrayIcon::Options broken;
  broken.icon_source = [&failed]() -> std::shared_ptr<const host::Image> {
    ++failed;
    return std::make_shared<host::Image>();
  };
  auto without = host::TrayIcon::create(broken);
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->icon(), nullptr);
  EXPECT_EQ((*without)->icon(), nullptr);
  EXPECT_EQ(failed, 1);
}

TEST(TrayShell, OnlyTheRecordingStateKeepsTheTitle) {
  testing::ShellApp s;
  auto icon = s.app().state<host::TrayIcon>().value();
  EXPECT_FALSE(icon->icon_as_template());
  EXPECT_TRUE(icon->menu_on_left_click());
  // A title is set first, so that keeping it and clearing it can be told apart.
  icon->set_title("00:12");
  tray::change_tray_icon(s.app(), TrayIconState::Recording);
  EXPECT_EQ(icon->title(), "00:12");
  auto shown = icon->describe();
  EXPECT_EQ(shown["icon"], "Recording");
  // change_tray_icon is given no timer, so the row has its plain text although the title shows a
  // time.
  EXPECT_EQ(shown["menu"][0], (json{{"id", "timer"}, {"text", "Recording…"}, {"enabled", false}}));
  for (auto state : {TrayIconState::Paused, TrayIconState::Transcribing, TrayIconState::Idle}) {
    // Set again for each state, because the state before has cleared it.
    icon->set_title("00:13");
    tray::change_tray_icon(s.app(), state);
    EXPECT_EQ(icon->title(), std::nullopt);
    EXPECT_EQ(icon->icon_name(), tray::to_string(state));
  }
}

TEST(TrayShell, SettingsAndUpdatesBringTheMainWindowForward) {
  testing::ShellApp s;
  auto main = s.app().window("main");
  for (auto [id, event, payload] : {std::tuple{"settings", "navigate-to-section", json("general")},
                                    std::tuple{"check_updates", "check-for-updates", json(nullptr)}}) {
    SCOPED_TRACE(id);
    // The window is hidden and the policy set to Accessory in every round, so the checks below see
    // the click undo both.
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(s.app().set_activation_policy(host::ActivationPolicy::Accessory));
    // Drops what earlier steps and the round before have emitted, so exactly one event can be
    // expected.
    s.t().events().clear();
    ASSERT_TRUE(s.app().sim("menu_click", {{"verb", "menu_click"}, {"id", id}}));
    ASSERT_TRUE(s.t().events().wait_for(event));
    auto seen = s.t().events().named(event);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, payload);
    // The event is not addressed to a particular window.
    EXPECT_EQ(seen[0].target, std::nullopt);
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->is_focused());
    EXPECT_EQ(s.app().activation_policy(), host::ActivationPolicy::Regular);
  }
  // Only what the menu shows can be clicked, and only when enabled.
  EXPECT_EQ(s.app().sim("menu_click", {{"id", "version"}}).error().message, "The tray menu item version is disabled");
  // The menu is the idle one here, and "done" belongs to the recording and paused menus.
  EXPECT_EQ(s.app().sim("menu_click", {{"id", "done"}}).error().message, "The tray menu has no item done");
  EXPECT_FALSE(s.app().sim("menu_click", json::object()));
}

TEST(TrayShell, QuitIsRefusedDuringARecordingAndExitsOtherwise) {
  testing::ShellApp s;
  auto session = s.app().state<user_session::UserSession>().value();
  auto context = testing::sign_in_and_record(*session);
  // Hidden so that its return below can be put down to the refused quit.
  ASSERT_TRUE(s.app().window("main")->hide());
  ASSERT_TRUE(s.app().sim("menu_click", {{"id", "quit"}}));
  ASSERT_TRUE(s.t().events().wait_for("active-visit-before-quit"));
  EXPECT_EQ(s.t().events().named("active-visit-before-quit")[0].payload, nullptr);
  EXPECT_TRUE(s.app().window("main")->is_visible());
  EXPECT_TRUE(s.app().sim("tray", json::object()));  // still running

  // The session is recording but the tray has not been told; the idle menu has no "cancel" to
  // click.
  tray::update_tray_menu_with_timer(s.app(), TrayIconState::Recording, "00:04");
  ASSERT_TRUE(s.app().sim("menu_click", {{"id", "cancel"}}));
  EXPECT_FALSE(session->is_current(context));
  // "version" heads the idle menu, so cancelling has also reset the tray.
  EXPECT_EQ(testing::tray_menu_ids(s.app()).front(), "version");

  ASSERT_TRUE(s.app().sim("menu_click", {{"id", "quit"}}));
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    // A post can also fail by running into its 100 ms limit, so the message is compared to tell an
    // ended main thread from a slow one.
    auto r = s.app().post_and_wait([] { return 0; }, 100ms);
    ended = !r && r.error().message == "The main thread is no longer running.";
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(s.t().stop(), 0);
  // Still the one event from the first quit, so the second went through without a warning.
  EXPECT_EQ(s.t().events().named("active-visit-before-quit").size(), 1u);
}

}  // namespace
}  // namespace corvale
