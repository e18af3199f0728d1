// The window plugin's queries and its size, as the main page's size memory uses them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/plugins.h"
#include "host/window.h"
#include "support/test_app.h"

namespace corvale::host {
namespace {

using nlohmann::json;

// Registers the window plugin on the builder, because the tests reach the queries by command names
// such as "plugin:window|inner_size" and not through the window object.
testing::TestApp window_app() {
  return testing::TestApp({.configure = [](Builder& b) { b.plugin(make_window_plugin()); }});
}

// On a display at scale 2 the size is set in logical points and read back in physical pixels,
// with the display and scale of the window's corner.
TEST(WindowPlugin, SizeIsLogicalAndTheQueriesPhysical) {
  auto t = window_app();
  // The first display covers x 0 to 2879 at scale 2, and the second begins at x 2880 with scale 1,
  // so the window's x alone decides which one it is on.
  t.app().windows().set_monitors({Monitor{0, 0, 2880, 1800, 2.0}, Monitor{2880, 0, 1920, 1080, 1.0}});
  // The window sits on the scale 2 display, so 1120 x 780 logical points are stored as 2240 x 1560
  // pixels.
  ASSERT_TRUE(t.invoke("plugin:window|set_size", {{"label", "main"}, {"width", 1120}, {"height", 780}}));
  EXPECT_EQ(t.app().window("main")->geometry().width, 2240);

  auto inner = t.invoke("plugin:window|inner_size", {{"label", "main"}});
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(*inner, (json{{"width", 2240}, {"height", 1560}}));
  EXPECT_EQ(*t.invoke("plugin:window|scale_factor", {{"label", "main"}}), 2.0);
  auto monitor = t.invoke("plugin:window|current_monitor", {{"label", "main"}});
  ASSERT_TRUE(monitor);
  EXPECT_EQ((*monitor)["size"], (json{{"width", 2880}, {"height", 1800}}));
  EXPECT_EQ((*monitor)["scale_factor"], 2.0);

  // x 3000 falls between 2880 and 4799, so the second display is now the current one.
  ASSERT_TRUE(t.app().window("main")->set_position(3000, 10));
  EXPECT_EQ((*t.invoke("plugin:window|current_monitor", {{"label", "main"}}))["size"]["width"], 1920);

  // With no displays known, both queries still succeed: the monitor is JSON null and the scale
  // falls back to 1.0.
  t.app().windows().set_monitors({});
  EXPECT_EQ(*t.invoke("plugin:window|current_monitor", {{"label", "main"}}), nullptr);
  EXPECT_EQ(*t.invoke("plugin:window|scale_factor", {{"label", "main"}}), 1.0);
}

TEST(WindowPlugin, MaximizedAndMinimizedFollowTheDesktop) {
  auto t = window_app();
  EXPECT_EQ(*t.invoke("plugin:window|is_maximized", {{"label", "main"}}), false);
  EXPECT_EQ(*t.invoke("plugin:window|is_minimized", {{"label", "main"}}), false);
  t.app().windows().desktop_changed("main", {.kind = DesktopChange::Kind::State, .maximized = true});
  EXPECT_EQ(*t.invoke("plugin:window|is_maximized", {{"label", "main"}}), true);
  // A state report replaces both flags. This one leaves maximized out, which counts as false, so
  // the earlier true is gone.
  t.app().windows().desktop_changed("main", {.kind = DesktopChange::Kind::State, .minimized = true});
  EXPECT_EQ(*t.invoke("plugin:window|is_maximized", {{"label", "main"}}), false);
  EXPECT_EQ(*t.invoke("plugin:window|is_minimized", {{"label", "main"}}), true);

  // An unknown label must be an error in each of these queries, not a default such as false or
  // 1.0.
  for (const char* cmd : {"plugin:window|inner_size", "plugin:window|scale_factor", "plugin:window|current_monitor",
                          "plugin:window|is_maximized", "plugin:window|is_minimized"}) {
    auto none = t.invoke(cmd, {{"label", "nowhere"}});
    ASSERT_FALSE(none) << cmd;
    EXPECT_EQ(none.error().message, "Window not found: nowhere") << cmd;
  }
}

// The page of a resized window hears its new size, whether the program or the desktop changed it.
TEST(WindowPlugin, ResizedWindowHearsItsSize) {
  auto t = window_app();
  auto main = t.app().window("main");
  ASSERT_TRUE(main->set_size(900, 700));
  // The first event is awaited before the desktop's change, so that the 900 x 700 payload is
  // recorded on its own and comes first.
  ASSERT_TRUE(t.events().wait_for("window-resized"));
  t.app().windows().desktop_changed("main", {.kind = DesktopChange::Kind::Configured,
                                             .geometry = Geometry{0, 0, 1000, 800}});
  ASSERT_TRUE(t.events().wait_for("window-resized", 2));
  auto resized = t.events().named("window-resized");
  ASSERT_EQ(resized.size(), 2u);
  // The event is addressed to the window's own label and not sent out without a target.
  EXPECT_EQ(resized[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(resized[0].payload, (json{{"width", 900}, {"height", 700}}));
  EXPECT_EQ(resized[1].payload, (json{{"width", 1000}, {"height", 800}}));
}

}  // namespace
}  // namespace corvale::host
