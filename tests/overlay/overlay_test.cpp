/*
 * Checks which events the overlay functions send, and how often, by counting what the test
 * application's event log recorded under each name. The outcome depends on two things: whether a
 * window labelled recording_overlay exists, and whether the stored overlay position is None. Each
 * test sets up one such situation, calls the emit or hide functions and reads the counts.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "settings/settings_store.h"
#include "support/test_app.h"

namespace corvale::overlay {
namespace {

using nlohmann::json;

size_t count(testing::TestApp& t, std::string_view name) { return t.events().named(name).size(); }

TEST(OverlayEvents, PayloadCarriesTheSessionOnlyWhenGiven) {
  EXPECT_EQ(overlay_show_payload("recording", std::nullopt), (json{{"state", "recording"}}));
  EXPECT_EQ(overlay_show_payload("recording", "s1"), (json{{"sessionId", "s1"}, {"state", "recording"}}));
}

TEST(OverlayEvents, ThroughThePillEventsArriveTwice) {
  testing::TestApp t;
  emit_show_overlay(t.app(), "inserted");  // no pill yet: only the application-wide event
  EXPECT_EQ(count(t, "overlay-state-changed"), 1u);
  EXPECT_EQ(count(t, "show-overlay"), 0u);

  // From here the pill window exists. The log is cleared so that the earlier emit does not add to
  // the counts below.
  ASSERT_TRUE(t.app().windows().create({.label = "recording_overlay", .visible = false, .focus = false}));
  t.events().clear();
  emit_clipboard_ready(t.app());
  EXPECT_EQ(count(t, "clipboard-ready"), 2u);
  EXPECT_EQ(count(t, "overlay-state-changed"), 1u);
  ASSERT_EQ(count(t, "show-overlay"), 1u);
  EXPECT_EQ(t.events().named("show-overlay")[0].payload, (json{{"state", "copied"}}));
  hide_recording_overlay(t.app());
  EXPECT_EQ(count(t, "hide-overlay"), 2u);
}

TEST(OverlayEvents, PositionNoneNeverShowsThePill) {
  testing::TestApp t;
  ASSERT_TRUE(t.app().windows().create({.label = "recording_overlay", .visible = false, .focus = false}));
  auto store = settings::app_store(t.app()).value();
  auto s = settings::get_settings(*store);
  // The window exists in this test, so only the stored setting can hold show-overlay back. Each of
  // the two emits still sends one overlay-state-changed, and clipboard-ready arrives once instead
  // of twice.
  s.overlay_position = settings::OverlayPosition::None;
  settings::write_settings(*store, s);
  emit_show_overlay(t.app(), "sent", "s1");
  emit_clipboard_ready(t.app());
  EXPECT_EQ(count(t, "overlay-state-changed"), 2u);
  EXPECT_EQ(count(t, "show-overlay"), 0u);
  EXPECT_EQ(count(t, "clipboard-ready"), 1u);
}

}  // namespace
}  // namespace corvale::overlay
