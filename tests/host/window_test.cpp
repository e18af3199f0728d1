#include "host/window.h"

#include <memory>

#include <gtest/gtest.h>

#include "host/app.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using host::WindowEventKind;

TEST(Windows, FocusIsExclusiveAndHidingDropsIt) {
  testing::TestApp t;
  auto& wm = t.app().windows();
  auto main = wm.get("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_visible() && main->is_focused());  // shown and focused at start
  auto overlay = wm.create({.label = "recording_overlay", .visible = false});
  ASSERT_TRUE(overlay);
  EXPECT_FALSE((*overlay)->is_visible());
  EXPECT_EQ((*overlay)->set_focus().error().message, "Window recording_overlay is hidden");
  ASSERT_TRUE((*overlay)->show());
  ASSERT_TRUE((*overlay)->set_focus());
  EXPECT_TRUE((*overlay)->is_focused());
  EXPECT_FALSE(main->is_focused());
  ASSERT_TRUE((*overlay)->hide());
  EXPECT_FALSE((*overlay)->is_focused());
  EXPECT_EQ(wm.create({.label = "main"}).error().message, "A window labelled main already exists");
}

TEST(Windows, SizeHeldToTheMinimum) {
  testing::TestApp t;
  auto main = t.app().window("main");
  ASSERT_TRUE(main->set_size(100, 2000));
  EXPECT_EQ(main->geometry(), (host::Geometry{0, 0, 720, 2000}));
  ASSERT_TRUE(main->set_position(40, 50));
  EXPECT_EQ(main->geometry(), (host::Geometry{40, 50, 720, 2000}));
}

// Click monitors keep their windows alive, and windows keep the desktop: closing the application
// must still free them all.
TEST(Windows, MonitorsHoldingWindowsDoNotOutliveTheApplication) {
  std::weak_ptr<host::Window> kept;
  {
    testing::TestApp t;
    auto w = t.app().windows().create({.label = "recording_overlay", .visible = false});
    ASSERT_TRUE(w);
    kept = *w;
    t.app().windows().add_mouse_down_monitor(true, [w = *w](host::ScreenPoint) { (void)w->is_visible(); });
    t.app().windows().add_menu_tracking_observer([w = *w](bool) { (void)w->is_visible(); });
  }
  EXPECT_TRUE(kept.expired());
}

TEST(Windows, CloseRequestReachesTheHandlerOnTheMainThread) {
  std::vector<std::pair<std::string, WindowEventKind>> seen;  // main thread only
  bool all_on_main = true;
  bool keep = true;
  testing::TestApp t({.configure = [&](host::Builder& b) {
    b.on_window_event([&](host::App& app, host::Window& w, host::WindowEvent& ev) {
      all_on_main = all_on_main && app.on_main_thread();
      seen.emplace_back(w.label(), ev.kind);
      if (ev.kind == WindowEventKind::CloseRequested && keep) {
        ev.prevent_close();
        (void)w.hide();
      }
    });
  }});
  auto main = t.app().window("main");
  ASSERT_TRUE(t.app().post_and_wait([&] { seen.clear(); }));  // the focus event of the start
  main->close();
  ASSERT_TRUE(t.app().post_and_wait([] {}));  // the close request has been handled
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible());
  ASSERT_TRUE(t.app().post_and_wait([&] { keep = false; }));
  main->close();
  ASSERT_TRUE(t.app().post_and_wait([] {}));
  ASSERT_TRUE(t.app().post_and_wait([] {}));
  EXPECT_TRUE(main->is_destroyed());
  EXPECT_EQ(t.app().window("main"), nullptr);
  t.stop();
  EXPECT_TRUE(all_on_main);
  std::vector<WindowEventKind> kinds;
  for (const auto& [label, kind] : seen) kinds.push_back(kind);
  EXPECT_EQ(kinds, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Focused,
                                                 WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

}  // namespace
}  // namespace corvale
