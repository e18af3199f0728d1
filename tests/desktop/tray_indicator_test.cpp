// The panel's tray icon against the fake tray host: the model's menu, title and image reach the
// host, each change is sent again, and a click on the host reaches the icon's and the app's menu
// handlers on the main thread.
#include "native/desktop/tray_indicator.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_tray_host.h"
#include "host/app.h"
#include "host/tray.h"
#include "native/desktop/desktop_display.h"
#include "native/desktop/glib_main_loop.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A 4 by 4 picture with four bytes a pixel, 64 bytes in all, each set to shade, alpha included.
// Different shades therefore give the host different pixel data.
std::shared_ptr<const host::Image> square(uint8_t shade) {
  auto image = std::make_shared<host::Image>();
  image->width = image->height = 4;
  image->rgba.assign(4 * 4 * 4, shade);
  return image;
}

// Flattens a host line's menu for comparison: a disabled "Corvale v1", a separator and "Open
// Corvale" become "Corvale v1(off)|-|Open Corvale".
std::string menu_of(const json& line) {
  std::string out;
  for (const auto& item : line["menu"]) {
    if (!out.empty()) out += "|";
    out += item["separator"].get<bool>() ? "-" : item["label"].get<std::string>();
    if (!item["enabled"].get<bool>()) out += "(off)";
  }
  return out;
}

TEST(PanelTray, FollowsTheModelAndItsClicksReachTheMenuHandlers) {
  fakes::FakeTrayHost host;
  ASSERT_TRUE(host.wait_ready()) << "no session bus (run under dbus-run-session)";
  testing::TempDir dir;

  // Guards the click lists, app, icon and the two flags, which the main-loop thread writes and the
  // test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> icon_clicks, app_clicks;
  std::unique_ptr<host::App> app;
  std::shared_ptr<host::TrayIcon> icon;
  bool ready = false, failed = false;

  // This thread plays the program's main thread: the display, the driver, the loop and the tray
  // all live on it.
  std::thread main([&] {
    // Wakes the waiting test at once instead of letting it run into its 30 s limit.
    auto fail_start = [&] {
      std::lock_guard l(mu);
      failed = true;
      cv.notify_all();
    };
    if (!native::open_display()) return fail_start();
    host::AppOptions options;
    options.platform = host::Platform::Sim;
    options.data_dir = dir.path();
    host::Builder builder(options);
    builder.on_menu_event([&](host::App&, const std::string& id) {
      std::lock_guard l(mu);
      app_clicks.push_back(id);
      cv.notify_all();
    });
    auto launch = builder.build(host::Context{});
    auto driver = native::make_glib_driver();
    if (!launch || !launch->app || !driver) return fail_start();
    launch->app->main_loop().set_driver(*driver);
    auto made = host::TrayIcon::create(
        {.icon = square(10), .icon_name = "Idle", .on_menu_event = [&](host::App&, const std::string& id) {
           std::lock_guard l(mu);
           icon_clicks.push_back(id);
         }});
    if (!made) return fail_start();
    (*made)->set_menu({host::MenuItem::item("version", "Corvale v1", false), host::MenuItem::make_separator(),
                       host::MenuItem::item("home", "Open Corvale")});
    // Filled by the posted task and reset after run() returns, so the tray is created and
    // destroyed on the loop's thread while the app still exists.
    std::unique_ptr<native::PanelTray> tray;
    // Stays valid when launch->app is moved below, since moving a unique_ptr leaves the object
    // where it is.
    host::App& a = *launch->app;
    (void)a.post([&] { tray = native::show_panel_tray(a, *made); });
    {
      std::lock_guard l(mu);
      app = std::move(launch->app);
      icon = *made;
      ready = true;
      cv.notify_all();
    }
    a.run();
    tray.reset();
  });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, 30s, [&] { return ready || failed; });
  }
  ASSERT_TRUE(ready);

  auto first =
      host.wait_for_line([](const std::string& l) { return l.find("Open Corvale") != std::string::npos; }, 30s);
  ASSERT_FALSE(first.empty());
  json line = json::parse(first);
  EXPECT_EQ(menu_of(line), "Corvale v1(off)|-|Open Corvale");
  EXPECT_EQ(line["title"], nullptr);
  ASSERT_TRUE(line["icon"].is_string());
  // Copied because line is overwritten before the test ends, and the next picture is recognised by
  // differing from this one.
  const std::string first_icon = line["icon"];

  // A state change: new menu, a title beside the icon, another picture.
  icon->set_menu({host::MenuItem::item("timer", "Recording: 00:05", false), host::MenuItem::make_separator(),
                  host::MenuItem::item("done", "Done Recording"), host::MenuItem::item("cancel", "Cancel Recording")});
  icon->set_title("00:05");
  icon->set_icon(square(200), "Recording");
  // The three setters may reach the host as several lines, so the wait passes over partial states
  // until one line carries the new title, menu and picture together.
  auto next = host.wait_for_line(
      [&](const std::string& l) {
        auto j = json::parse(l);
        return j["title"] == "00:05" && menu_of(j).find("Cancel Recording") != std::string::npos &&
               j["icon"].is_string() && j["icon"] != first_icon;
      },
      30s);
  ASSERT_FALSE(next.empty()) << ::testing::PrintToString(host.lines());
  line = json::parse(next);
  EXPECT_EQ(menu_of(line), "Recording: 00:05(off)|-|Done Recording|Cancel Recording");

  // The host clicks by its own numeric id, while the handlers receive the model's "done"; the
  // label links the two. The -1 remains if no item matches.
  int done_id = -1;
  for (const auto& item : line["menu"])
    if (item["label"] == "Done Recording") done_id = item["id"];
  ASSERT_GE(done_id, 0);
  host.click(done_id);
  {
    std::unique_lock l(mu);
    // Only the app's handler signals, and icon_clicks is checked under the same lock, so the test
    // passes only if the icon's handler ran first.
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return !app_clicks.empty(); }));
    EXPECT_EQ(icon_clicks, std::vector<std::string>{"done"});
    EXPECT_EQ(app_clicks, std::vector<std::string>{"done"});
  }

  // Ends run() on the other thread; the join then lets the tray go before app is destroyed with
  // this scope.
  app->request_exit(0);
  main.join();
}

}  // namespace
}  // namespace corvale
