// The controls panel beside the pill: its origin on either side and clamped to the work area,
// numbered layout changes, outside clicks (also while a menu tracks), the drag with the panel
// open and closed, and the pill's default and remembered places at start.
#include "overlay/overlay_geometry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/events.h"
#include "native/overlay_window.h"
#include "settings/settings_store.h"
#include "support/companion_app.h"
#include "support/log_capture.h"

namespace corvale::overlay_geometry {
namespace {

using testing::CompanionApp;

// Runs layout changes on the app's main thread and waits for the answer. Leaving out the expected
// revision makes the change unconditional.
struct OnMain {
  CompanionApp& c;
  Result<OverlayLayout> change(bool expanded, std::optional<uint64_t> expected = std::nullopt) {
    return c.app().post_and_wait([&] { return change_layout(c.app(), expanded, expected); });
  }
};

host::Geometry geometry(CompanionApp& c, const char* label) { return c.app().window(label)->geometry(); }
// The total since the app started, so callers compare it before and after a step.
size_t layout_events(CompanionApp& c) { return c.t.events().named("overlay-layout").size(); }

TEST(PanelOrigin, EitherSideOfThePillAndInsideTheWorkArea) {
  // Fields are the pill's corner, the work area's corner and size, the scale, and the expected
  // panel corner. With a 36 x 72 pill, an 8 gap and a 320 square panel, row one gives x = 100 + 36
  // + 8 = 144 and y = 500 + 36 - 160 = 376. In row two the right side would end at 2230, past
  // 1920, so x = 1866 - 8 - 320 = 1538. Scale 2 doubles these sizes.
  struct Case {
    int ax, ay, wx, wy, ww, wh;
    double s;
    PanelOrigin origin;
  } cases[] = {
      {100, 500, 0, 0, 1920, 1080, 1, {144, 376}},     // right of the pill
      {1866, 774, 0, 0, 1920, 1080, 1, {1538, 650}},   // near the right edge: left of it
      {100, 50, 0, 25, 1920, 1080, 1, {144, 25}},      // never above the work area
      {100, 1050, 0, 0, 1920, 1080, 1, {144, 760}},    // pulled up to stay inside
      {2700, 1200, 0, 0, 2880, 1800, 2, {2044, 952}},  // scale 2
      {1930, 400, 1920, 0, 300, 300, 1, {1920, 0}},    // a work area smaller than the panel
  };
  for (const auto& k : cases)
    EXPECT_EQ(panel_origin(k.ax, k.ay, k.wx, k.wy, k.ww, k.wh, k.s), k.origin) << k.ax << "," << k.ay;
}

TEST(ChangeLayout, RevisionsEventsStaleRequestsAndNoDisplay) {
  CompanionApp c;
  OnMain m{c};
  auto first = m.change(true);
  ASSERT_TRUE(first) << first.error().message;
  // The offsets run from the pill's corner to the panel's: 1538 - 1866 = -328 and 650 - 774 =
  // -124.
  EXPECT_EQ(*first, (OverlayLayout{1, true, -328.0, -124.0}));
  auto panel = c.app().window(overlay::kControlsWindow);
  EXPECT_TRUE(panel->is_visible());
  EXPECT_EQ(panel->parent(), c.app().window(overlay::kOverlayWindow));
  EXPECT_EQ(geometry(c, overlay::kControlsWindow), (host::Geometry{1538, 650, 320, 320}));
  EXPECT_EQ(m.change(true)->revision, 2u);  // again: a new revision, nothing to move
  EXPECT_EQ(layout_events(c), 2u);

  // A stale expected revision answers the current layout and emits nothing.
  EXPECT_EQ(*m.change(true, 0), (OverlayLayout{2, true, -328.0, -124.0}));
  EXPECT_EQ(layout_events(c), 2u);
  // An expected revision that matches the current one lets the change through, and it takes the
  // next number.
  EXPECT_EQ(m.change(true, 2)->revision, 3u);

  auto collapsed = m.change(false);
  EXPECT_EQ(*collapsed, (OverlayLayout{4, false, -328.0, -124.0}));  // offsets keep their last values
  EXPECT_FALSE(panel->is_visible());
  // Collapsing detaches the panel from the pill as well as hiding it.
  EXPECT_EQ(panel->parent(), nullptr);
  EXPECT_EQ(c.t.events().named("overlay-layout").back().payload,
            (nlohmann::json{{"revision", 4}, {"expanded", false}, {"panelLeft", -328.0}, {"panelTop", -124.0}}));

  // Opening needs a display to place the panel on, closing does not. The refused opening uses up
  // no revision, so the close that follows is 5, straight after 4.
  c.app().windows().set_monitors({});
  EXPECT_EQ(m.change(true).error().message, "No display available");
  EXPECT_EQ(m.change(false)->revision, 5u);
  EXPECT_EQ(get_overlay_layout(c.app()).revision, 5u);
}

TEST(ChangeLayout, WithoutTheWindows) {
  // Built without its windows, so the pill is the first thing found missing.
  CompanionApp c(false, false);
  EXPECT_EQ(change_layout(c.app(), false, std::nullopt).error().message, "Overlay unavailable");
  EXPECT_EQ(remember_anchor(c.app()).error().message, "Overlay unavailable");
  // With the pill made by hand, the failure moves on to the panel, which gets its own message.
  ASSERT_TRUE(c.app().windows().create({.label = "recording_overlay", .visible = false}));
  EXPECT_EQ(change_layout(c.app(), true, std::nullopt).error().message, "Recording controls unavailable");
}

TEST(OutsideClick, ClosesThePanelUnlessInsideOrWhileAMenuTracks) {
  CompanionApp c;
  OnMain m{c};
  auto& windows = c.app().windows();
  auto panel = c.app().window(overlay::kControlsWindow);
  (void)c.app().window(overlay::kOverlayWindow)->show();
  ASSERT_TRUE(m.change(true));
  // Clicks are delivered on the main thread and waited for, so the panel's state can be read right
  // after.
  auto click = [&](int x, int y) { (void)c.app().post_and_wait([&] { windows.mouse_down({x, y}); }); };

  // The pill covers x 1866 to 1902 and y 774 to 846, the panel x 1538 to 1858 and y 650 to 970, so
  // these two points fall inside one each.
  click(1870, 780);  // inside the pill
  click(1600, 700);  // inside the panel
  EXPECT_TRUE(panel->is_visible());

  // The companion menu is open over the panel: choosing from it leaves the panel open.
  ASSERT_TRUE(c.app().post_and_wait([&] { return companion::companion_menu(c.app()); }));
  EXPECT_TRUE(windows.menu_open());
  // This point is outside both windows, yet the click just closes the menu. The same point clicked
  // again below closes the panel, so the open menu made the difference.
  click(10, 10);
  EXPECT_TRUE(panel->is_visible());
  EXPECT_FALSE(windows.menu_open());

  click(10, 10);  // anywhere else, the main window included
  EXPECT_FALSE(panel->is_visible());
  EXPECT_EQ(panel->parent(), nullptr);
  EXPECT_FALSE(get_overlay_layout(c.app()).expanded);
}

TEST(Drag, RefitsAnOpenPanelAndSavesThePillsPlace) {
  CompanionApp c;
  OnMain m{c};
  auto& windows = c.app().windows();
  ASSERT_TRUE(m.change(true));
  // The end point must be set before the drag starts, because the next drag takes it up.
  windows.end_next_drag_at({400, 300});
  ASSERT_TRUE(start_overlay_drag(c.app()));
  (void)c.app().post_and_wait([] {});  // the drag job ran before this
  EXPECT_EQ(geometry(c, overlay::kOverlayWindow).x, 400);
  // The pill now has room on its right, so the panel changes sides: x = 400 + 44 = 444 and y = 300
  // - 124 = 176. Its left offset turns from -328 to 44 in a new revision.
  EXPECT_EQ(geometry(c, overlay::kControlsWindow), (host::Geometry{444, 176, 320, 320}));
  EXPECT_EQ(get_overlay_layout(c.app()), (OverlayLayout{2, true, 44.0, -124.0}));
  EXPECT_EQ(settings::get_settings(c.app()).overlay_location, (settings::OverlayLocation{400, 300}));

  // Closing takes revision 3, which the second drag must leave unchanged.
  ASSERT_TRUE(m.change(false));
  windows.end_next_drag_at({600, 500});
  ASSERT_TRUE(start_overlay_drag(c.app()));
  (void)c.app().post_and_wait([] {});
  EXPECT_EQ(get_overlay_layout(c.app()).revision, 3u);  // closed: only the place is saved
  EXPECT_EQ(settings::get_settings(c.app()).overlay_location, (settings::OverlayLocation{600, 500}));
}

TEST(PillPlace, DefaultAndRememberedLocations) {
  // Each row gives the remembered place, where the pill should appear and what the setting should
  // hold afterwards. 1910, 1075 is pulled in to 1920 - 36 = 1884 and 1080 - 72 = 1008, but the
  // setting keeps the unclamped numbers. The centred x is (1920 - 36) / 2 = 942, and 945 is near
  // enough to count: with position Bottom that place is forgotten and the default used, with Top a
  // similar one is kept.
  struct Case {
    std::string name;
    settings::OverlayPosition position;
    std::optional<settings::OverlayLocation> remembered;
    host::Geometry pill;
    std::optional<settings::OverlayLocation> kept;
  } cases[] = {
      {"default", settings::OverlayPosition::Bottom, std::nullopt, {1866, 774, 36, 72}, std::nullopt},
      {"top", settings::OverlayPosition::Top, std::nullopt, {942, 46, 36, 72}, std::nullopt},
      {"off every display",
       settings::OverlayPosition::Bottom,
       settings::OverlayLocation{5000, 10},
       {1866, 774, 36, 72},
       settings::OverlayLocation{5000, 10}},
      {"beyond the right edge",
       settings::OverlayPosition::Bottom,
       settings::OverlayLocation{1910, 1075},
       {1884, 1008, 36, 72},
       settings::OverlayLocation{1910, 1075}},
      {"the centred bottom spot",
       settings::OverlayPosition::Bottom,
       settings::OverlayLocation{945, 1009},
       {1866, 774, 36, 72},
       std::nullopt},
      {"centred bottom spot of the top position",
       settings::OverlayPosition::Top,
       settings::OverlayLocation{944, 1008},
       {944, 1008, 36, 72},
       settings::OverlayLocation{944, 1008}},
  };
  for (const auto& k : cases) {
    // The app starts without windows because the place is worked out when they are created, so the
    // settings have to be written first.
    CompanionApp c(false, false);
    ASSERT_TRUE(settings::edit_settings(c.app(), [&](settings::AppSettings& s) {
      s.overlay_position = k.position;
      s.overlay_location = k.remembered;
    }));
    c.create_windows();
    EXPECT_EQ(geometry(c, overlay::kOverlayWindow), k.pill) << k.name;
    EXPECT_EQ(settings::get_settings(c.app()).overlay_location, k.kept) << k.name;
  }
}

TEST(PillPlace, NoDisplayFallsBackAndTheWindowsAreNativeOverlays) {
  CompanionApp c(false, false);
  c.app().windows().set_monitors({});
  c.app().windows().set_responds_to_prevents_activation(false);
  // Both captures start before the windows are made, since the messages are logged during
  // creation.
  testing::LogCapture overlay_log("corvale::overlay::overlay", spdlog::level::info);
  testing::LogCapture native_log("corvale::native::overlay_window", spdlog::level::info);
  c.create_windows();
  EXPECT_EQ(geometry(c, overlay::kOverlayWindow), (host::Geometry{100, 50, 36, 72}));
  // The whole list is compared, so the missing display must be logged as an error exactly once.
  EXPECT_EQ(overlay_log.at(spdlog::level::err),
            std::vector<std::string>{"Failed to calculate overlay position - using fallback position"});
  EXPECT_EQ(native_log.at(spdlog::level::warn).size(), 2u);  // once per window
  EXPECT_EQ(native_log.at(spdlog::level::warn)[0],
            "Corvale: nonactivating Overlay is unavailable on this macOS version");
  for (const char* label : {overlay::kOverlayWindow, overlay::kControlsWindow}) {
    auto w = c.app().window(label);
    auto flags = w->native_flags();
    // The collection behaviour must be exactly these two flags, while the style mask is checked
    // for one bit and may hold others.
    EXPECT_EQ(flags.collection_behavior, native::kCanJoinAllSpaces | native::kFullScreenAuxiliary);
    EXPECT_EQ(flags.style_mask & native::kNonactivatingPanel, native::kNonactivatingPanel);
    EXPECT_FALSE(flags.hides_on_deactivate);
    // This stays false because the system was set above not to respond to the request, but the
    // other panel traits must still be in place.
    EXPECT_FALSE(flags.prevents_activation);
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(w->config().focusable);
    EXPECT_TRUE(w->config().always_on_top);
    EXPECT_EQ(w->config().page, "src/overlay/index.html");
  }
  EXPECT_EQ(c.app().window(overlay::kControlsWindow)->config().title, "Corvale Recording Controls");
}

}  // namespace
}  // namespace corvale::overlay_geometry
