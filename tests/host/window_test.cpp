/*
 * Checks that a window's record (visibility, focus, geometry, children) stays consistent whether a
 * change comes from the program or from the desktop. Program calls change the record and are
 * passed on to a WindowBackend if one is set, while reports from the desktop enter through
 * desktop_changed and change the record alone. Two fake backends stand in for the desktop: one
 * logs the calls it gets, the other answers menus and drags itself. Window events reach the
 * handler on the main thread, so tests wait with post_and_wait before they look at what was seen.
 */
#include "host/window.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/app.h"
#include "native/desktop.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using host::WindowEventKind;

// Focus belongs to one window at a time and needs a visible one. The overlay is therefore refused
// while hidden, takes the focus from main once shown, and loses it again when hidden.
TEST(Windows, FocusIsExclusiveAndHidingDropsIt) {
  testing::TestApp t;
  auto& wm = t.app().windows();
  auto main = wm.get("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_visible() && main->is_focused());  // shown and focused at start
  auto overlay = wm.create({.label = "recording_overlay", .visible = false});
  ASSERT_TRUE(overlay);
  EXPECT_FALSE((*overlay)->is_visible());
  // The refusal is an error with the window's label, not a silent no-op, so a caller can tell that
  // show() has to come first.
  EXPECT_EQ((*overlay)->set_focus().error().message, "Window recording_overlay is hidden");
  ASSERT_TRUE((*overlay)->show());
  ASSERT_TRUE((*overlay)->set_focus());
  EXPECT_TRUE((*overlay)->is_focused());
  EXPECT_FALSE(main->is_focused());
  ASSERT_TRUE((*overlay)->hide());
  EXPECT_FALSE((*overlay)->is_focused());
  // Labels are the keys by which windows are looked up, so a second window with a label in use is
  // refused.
  EXPECT_EQ(wm.create({.label = "main"}).error().message, "A window labelled main already exists");
}

TEST(Windows, SizeHeldToTheMinimum) {
  testing::TestApp t;
  auto main = t.app().window("main");
  // Only the side below its minimum is raised: width 100 becomes 720, while height 2000 is kept.
  ASSERT_TRUE(main->set_size(100, 2000));
  EXPECT_EQ(main->geometry(), (host::Geometry{0, 0, 720, 2000}));
  // A move must leave the size alone, including the width that was raised before.
  ASSERT_TRUE(main->set_position(40, 50));
  EXPECT_EQ(main->geometry(), (host::Geometry{40, 50, 720, 2000}));
}

// Click monitors keep their windows alive, and windows keep the desktop: closing the application
// must still free them all.
TEST(Windows, MonitorsHoldingWindowsDoNotOutliveTheApplication) {
  // A weak pointer watches the window without owning it, so it expires only when the last shared
  // owner has let go.
  std::weak_ptr<host::Window> kept;
  {
    testing::TestApp t;
    auto w = t.app().windows().create({.label = "recording_overlay", .visible = false});
    ASSERT_TRUE(w);
    kept = *w;
    // Both callbacks capture a shared pointer to the window, and the window manager holds the
    // callbacks. That forms a cycle which reference counts alone would not free, so closing the
    // application has to break it.
    t.app().windows().add_mouse_down_monitor(true, [w = *w](host::ScreenPoint) { (void)w->is_visible(); });
    t.app().windows().add_menu_tracking_observer([w = *w](bool) { (void)w->is_visible(); });
  }
  EXPECT_TRUE(kept.expired());
}

TEST(Windows, CloseRequestReachesTheHandlerOnTheMainThread) {
  std::vector<std::pair<std::string, WindowEventKind>> seen;  // main thread only
  bool all_on_main = true;
  // Decides whether the handler vetoes the close. It is read on the main thread, so the test also
  // changes it there, through post_and_wait.
  bool keep = true;
  testing::TestApp t({.configure = [&](host::Builder& b) {
    b.on_window_event([&](host::App& app, host::Window& w, host::WindowEvent& ev) {
      all_on_main = all_on_main && app.on_main_thread();
      seen.emplace_back(w.label(), ev.kind);
      // With keep set, the request is turned into a hide: the window survives, invisible. Without
      // it the event passes untouched and the close goes on to destroy the window.
      if (ev.kind == WindowEventKind::CloseRequested && keep) {
        ev.prevent_close();
        (void)w.hide();
      }
    });
  }});
  auto main = t.app().window("main");
  // The list is cleared by a task on the main thread because the handler appends to it there.
  // Clearing it from the test's thread would be a data race.
  ASSERT_TRUE(t.app().post_and_wait([&] { seen.clear(); }));  // the focus event of the start
  main->close();
  ASSERT_TRUE(t.app().post_and_wait([] {}));  // the close request has been handled
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible());
  ASSERT_TRUE(t.app().post_and_wait([&] { keep = false; }));
  main->close();
  ASSERT_TRUE(t.app().post_and_wait([] {}));
  // A second round is awaited because an unprevented request leads on to the destruction and its
  // own event. Work queued while the request was handled gets its turn too.
  ASSERT_TRUE(t.app().post_and_wait([] {}));
  EXPECT_TRUE(main->is_destroyed());
  // A destroyed window also leaves the lookup: its label gives null, although this test still
  // holds the object.
  EXPECT_EQ(t.app().window("main"), nullptr);
  // The application is stopped before the flag and the list are read here, so the handler can no
  // longer be writing to them.
  t.stop();
  EXPECT_TRUE(all_on_main);
  std::vector<WindowEventKind> kinds;
  for (const auto& [label, kind] : seen) kinds.push_back(kind);
  // The Focused event comes from the handler's own hide, which took the focus from main during the
  // first request. The second request brings none, since the window was already hidden and
  // unfocused.
  EXPECT_EQ(kinds, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::Focused,
                                                 WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
}

}  // namespace
}  // namespace corvale

namespace corvale {
namespace {

// Records what the record asked of the desktop.
struct RecordingBackend final : host::WindowBackend {
  // Guards calls, since the backend can be called from the main thread (a hide in the event
  // handler) as well as from the test's thread.
  std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Hands out the calls so far and leaves the list empty, so each expectation sees only what
  // happened since the one before.
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
  void create(host::Window& w) override { note("create " + w.label()); }
  void show(host::Window& w) override { note("show " + w.label()); }
  void hide(host::Window& w) override { note("hide " + w.label()); }
  void focus(host::Window& w) override { note("focus " + w.label()); }
  // The exact text matters, because the tests compare whole strings: a move of main to 100,50 is
  // noted as "move main 100,50".
  void move(host::Window& w, int x, int y) override { note(fmt::format("move {} {},{}", w.label(), x, y)); }
  void resize(host::Window& w, int wd, int h) override { note(fmt::format("resize {} {}x{}", w.label(), wd, h)); }
  void set_title(host::Window& w, const std::string& t) override { note("title " + w.label() + " " + t); }
  void destroy(host::Window& w) override { note("destroy " + w.label()); }
};

TEST(WindowBackend, TheRecordDrivesTheDesktopAndTheDesktopOnlyTheRecord) {
  std::vector<std::pair<std::string, WindowEventKind>> seen;  // main thread only
  testing::TestApp t({.configure = [&](host::Builder& b) {
    b.on_window_event([&](host::App&, host::Window& w, host::WindowEvent& ev) {
      seen.emplace_back(w.label(), ev.kind);
      // Each close request is vetoed and answered with a hide, which gives the test one program
      // change made in reply to a desktop report.
      if (ev.kind == WindowEventKind::CloseRequested) {
        ev.prevent_close();
        (void)w.hide();
      }
    });
  }});
  auto backend = std::make_shared<RecordingBackend>();
  auto& wm = t.app().windows();
  auto main = wm.get("main");
  ASSERT_TRUE(main);
  // Windows made before the backend are created on it, and shown as they are.
  wm.set_backend(backend);
  // Main was visible and focused before the backend came, so it is replayed in an order a desktop
  // can follow: create, then show, then focus.
  EXPECT_EQ(backend->take(), (std::vector<std::string>{"create main", "show main", "focus main"}));

  auto overlay = wm.create({.label = "recording_overlay", .visible = false});
  ASSERT_TRUE(overlay);
  // From here the overlay follows main's moves. One set_position gives two move calls, parent
  // first, while the resize and the title stay with main.
  main->add_child(*overlay);
  ASSERT_TRUE(main->set_position(100, 50));
  ASSERT_TRUE(main->set_size(900, 700));
  ASSERT_TRUE(main->set_title("Corvale - notes"));
  // The hidden overlay is created but gets no show call, in contrast to main above.
  EXPECT_EQ(backend->take(),
            (std::vector<std::string>{"create recording_overlay", "move main 100,50", "move recording_overlay 100,50",
                                      "resize main 900x700", "title main Corvale - notes"}));

  ASSERT_TRUE(t.app().post_and_wait([&] { seen.clear(); }));
  // The user drags and resizes, focuses elsewhere and presses the close button.
  wm.desktop_changed("main", {.kind = host::DesktopChange::Kind::Configured, .geometry = {300, 200, 900, 700}});
  // The report before changed only the position (100,50 to 300,200) and counts as Moved. This one
  // keeps 300,200 and changes 900x700 to 1000x760, so it counts as Resized.
  wm.desktop_changed("main", {.kind = host::DesktopChange::Kind::Configured, .geometry = {300, 200, 1000, 760}});
  wm.desktop_changed("main", {.kind = host::DesktopChange::Kind::Focused, .focused = false});
  // A report for an unknown label is dropped: it adds no event below and leaves main's focus as it
  // was.
  wm.desktop_changed("nobody", {.kind = host::DesktopChange::Kind::Focused, .focused = true});
  EXPECT_EQ(main->geometry(), (host::Geometry{300, 200, 1000, 760}));
  EXPECT_FALSE(main->is_focused());
  wm.desktop_changed("main", {.kind = host::DesktopChange::Kind::CloseRequested});
  // The empty task returns after the events queued before it were handled, so the list is complete
  // when it is compared.
  ASSERT_TRUE(t.app().post_and_wait([] {}));
  // Each report for main gives exactly one event. The hide in the handler adds no second Focused,
  // because main had already lost the focus.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, WindowEventKind>>{{"main", WindowEventKind::Moved},
                                                                        {"main", WindowEventKind::Resized},
                                                                        {"main", WindowEventKind::Focused},
                                                                        {"main", WindowEventKind::CloseRequested}}));
  // Only the handler's hide went back to the desktop: its own changes are never echoed to it.
  EXPECT_EQ(backend->take(), (std::vector<std::string>{"hide main"}));
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(main->is_destroyed());
  // A destroy asked for by the program does reach the desktop, unlike the desktop's own reports
  // above.
  ASSERT_TRUE((*overlay)->destroy());
  EXPECT_EQ(backend->take(), (std::vector<std::string>{"destroy recording_overlay"}));
  wm.set_backend(nullptr);
}

// A desktop with menus and drags of its own: the record asks it, and what the user did there comes
// back as the menu's choice, its tracking and the window's new place.
struct NativeMenusBackend final : host::WindowBackend {
  // A plain pointer without ownership. The test must set it before a drag starts, since drag()
  // uses it unchecked.
  host::WindowManager* wm = nullptr;
  // One entry for each menu opened, as label and item count, such as "main 2". Refused menus are
  // not added.
  std::vector<std::string> menus;
  bool refuse_menu = false;
  void create(host::Window&) override {}
  void show(host::Window&) override {}
  void hide(host::Window&) override {}
  void focus(host::Window&) override {}
  void move(host::Window&, int, int) override {}
  void resize(host::Window&, int, int) override {}
  void set_title(host::Window&, const std::string&) override {}
  void destroy(host::Window&) override {}
  // The result has two layers: a filled optional says that the desktop took the menu on itself,
  // and the Result inside says whether it opened. A refusal is thus a filled optional holding an
  // error.
  std::optional<Result<>> popup_menu(host::Window& w, const std::vector<host::MenuItem>& items) override {
    if (refuse_menu) return fail("The menu could not be opened");
    menus.push_back(fmt::format("{} {}", w.label(), items.size()));
    return Result<>{};
  }
  // Reports the new place from inside the call, so the record is already up to date when the drag
  // returns.
  std::optional<Result<>> drag(host::Window& w) override {
    wm->desktop_changed(w.label(), {.kind = host::DesktopChange::Kind::Configured, .geometry = {640, 480, 800, 600}});
    return Result<>{};
  }
};

TEST(WindowBackend, NativeMenusAndDragsAreTheDesktopsAndReportBack) {
  testing::TestApp t;
  auto& wm = t.app().windows();
  auto backend = std::make_shared<NativeMenusBackend>();
  backend->wm = &wm;
  wm.set_backend(backend);
  auto main = wm.get("main");
  ASSERT_TRUE(main);
  // Tracking and choices go into one list, so that their order relative to each other can be
  // checked as well.
  std::vector<std::string> heard;
  wm.add_menu_tracking_observer([&](bool began) { heard.push_back(began ? "began" : "ended"); });
  wm.set_menu_handler([&](const std::string& id) { heard.push_back(id); });
  // A simulated choice is not the desktop's: the native menu is asked and stays open.
  wm.choose_in_next_popup("companion.hide");
  ASSERT_TRUE(wm.popup_menu(*main, {host::MenuItem::item("companion.home", "Open Corvale"),
                                    host::MenuItem::make_separator()}));
  // The separator counts as an item, hence 2.
  EXPECT_EQ(backend->menus, (std::vector<std::string>{"main 2"}));
  // The popup is remembered even though the desktop showed it.
  ASSERT_TRUE(wm.last_popup());
  EXPECT_EQ(wm.last_popup()->window, "main");
  // Opening the menu reports nothing by itself: neither tracking nor the "companion.hide" choice
  // set up above is heard until the desktop speaks.
  EXPECT_TRUE(heard.empty());
  wm.desktop_menu_tracking(true);
  wm.desktop_menu_chosen("companion.home");
  wm.desktop_menu_tracking(false);
  EXPECT_EQ(heard, (std::vector<std::string>{"began", "companion.home", "ended"}));

  // A refusal by the desktop must come back to the caller with its own message and must not fall
  // back to a simulated menu.
  backend->refuse_menu = true;
  auto refused = wm.popup_menu(*main, {host::MenuItem::item("companion.home", "Open Corvale")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The menu could not be opened");

  wm.end_next_drag_at({10, 10});  // the simulated end does not apply to a desktop's drag
  // The drag is started on the main thread. The place checked next is the 640,480 reported by the
  // backend and not the 10,10 set for a simulated drag.
  ASSERT_TRUE(t.app().post_and_wait([&] { EXPECT_TRUE(main->start_dragging()); }));
  EXPECT_EQ(main->geometry(), (host::Geometry{640, 480, 800, 600}));
  wm.set_backend(nullptr);
}

// On Linux a window has the focus only when the desktop says so: a request is only a request, and
// a window that nobody sees (headless, or a desktop that did not hand it the focus) never has it.
TEST(WindowFocus, OnLinuxTheDesktopDecidesAndASimulatedFocusElsewhereTakesItAway) {
  testing::TestApp linux_app({.platform = host::Platform::Linux});
  auto main = linux_app.app().windows().get("main");
  ASSERT_TRUE(main && main->is_visible());
  // The request succeeds, yet the focus flag stays false until the desktop's report two steps
  // below.
  ASSERT_TRUE(main->set_focus());
  EXPECT_FALSE(main->is_focused());
  linux_app.app().windows().desktop_changed("main", {.kind = host::DesktopChange::Kind::Focused, .focused = true});
  EXPECT_TRUE(main->is_focused());

  // The simulated desktop grants the focus, until another application takes it.
  testing::TestApp sim_app({.configure = [](host::Builder& b) { b.plugin(native::make_desktop_plugin()); }});
  auto sim_main = sim_app.app().windows().get("main");
  ASSERT_TRUE(sim_main && sim_main->is_focused());
  // The focus goes to a text field of another application. No call is made on the window itself,
  // so main can only lose its focus by following the simulated desktop.
  ASSERT_TRUE(sim_app.app().sim("focus", {{"app", "Chart"},
                                          {"bundle_id", "com.example.chart"},
                                          {"pid", 4242},
                                          {"role", "AXTextArea"},
                                          {"value", "Plan: "}}));
  EXPECT_FALSE(sim_main->is_focused());
}

}  // namespace
}  // namespace corvale
