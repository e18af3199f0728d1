// The overlay and companion commands through the bridge on the simulated platform, signed in:
// the snapshot, the visit refusals, the pill's place and visibility, and the panel on a scaled
// display opened beside a pill the user moved.
#include "commands/overlay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/events.h"
#include "support/companion_app.h"

namespace corvale::commands::overlay {
namespace {

using json = nlohmann::json;
using testing::CompanionApp;

json window(const host::BridgeClient& client, std::string_view label) {
  const json list = client.sim("windows").value();
  for (const auto& w : list)
    if (w["label"] == label) return w;
  return nullptr;
}

std::string error_of(const host::BridgeClient& client, std::string_view cmd, const json& args) {
  auto r = client.invoke(cmd, args);
  return r ? "(no error)" : r.error().message;
}

TEST(OverlayCommands, DoneThroughTheBridge) {
  CompanionApp c(true);
  c.sign_in();
  auto client = c.t.client();

  // Two snapshots: consecutive revisions, twenty keys in order (read from the raw answer).
  auto raw = [&] {
    auto a = client.request("POST", "/ipc",
                            json{{"cmd", "get_companion_snapshot"}, {"args", nullptr}, {"label", "main"}}.dump());
    return nlohmann::ordered_json::parse(a.value().body)["ok"];
  };
  auto first = raw();
  auto second = raw();
  EXPECT_EQ(second["revision"].get<uint64_t>(), first["revision"].get<uint64_t>() + 1);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, testing::kCompanionSnapshotKeys);

  EXPECT_EQ(error_of(client, "pause_visit", {{"paused", true}}), "This visit is no longer recording.");
  EXPECT_EQ(error_of(client, "finish_visit", json::object()), "This visit is no longer recording.");
  const json stale{{"userId", "clinician-1"},
                   {"userGeneration", 1},
                   {"recordingGeneration", 9},
                   {"operationId", "00000000-0000-4000-8000-000000000000"}};
  EXPECT_EQ(error_of(client, "report_recording_error", {{"context", stale}, {"message", "x"}}),
            "Recording is no longer current");

  // The pill: its default place, hidden until the main window says the companion is ready.
  auto pill = window(client, "recording_overlay");
  EXPECT_EQ(pill, (json{{"label", "recording_overlay"},
                        {"parent", nullptr},
                        {"visible", false},
                        {"focused", false},
                        {"x", 1866},
                        {"y", 774},
                        {"width", 36},
                        {"height", 72}}));
  ASSERT_TRUE(client.invoke("set_companion_ready", {{"ready", true}}));
  EXPECT_TRUE(window(client, "recording_overlay")["visible"].get<bool>());
  ASSERT_TRUE(client.invoke("set_overlay_visibility", {{"visibility", "hidden"}}));
  EXPECT_FALSE(window(client, "recording_overlay")["visible"].get<bool>());

  // A scaled display and a pill the user moved near its bottom-right corner.
  ASSERT_TRUE(
      client.sim("displays", {{"displays", {{{"x", 0}, {"y", 0}, {"width", 2880}, {"height", 1800}, {"scale", 2}}}}}));
  ASSERT_TRUE(client.sim("move_window", {{"label", "recording_overlay"}, {"x", 2700}, {"y", 1200}}));
  const auto revision = client.invoke("get_overlay_layout").value()["revision"].get<uint64_t>();
  c.t.events().clear();
  auto layout = client.invoke("set_overlay_expanded", {{"expanded", true}});
  ASSERT_TRUE(layout) << layout.error().message;
  EXPECT_EQ(*layout,
            (json{{"revision", revision + 1}, {"expanded", true}, {"panelLeft", -328.0}, {"panelTop", -124.0}}));
  EXPECT_EQ(c.t.events().named("overlay-layout").size(), 1u);
  EXPECT_EQ(window(client, "recording_controls"), (json{{"label", "recording_controls"},
                                                        {"parent", "recording_overlay"},
                                                        {"visible", true},
                                                        {"focused", false},
                                                        {"x", 2044},
                                                        {"y", 952},
                                                        {"width", 640},
                                                        {"height", 640}}));
}

TEST(OverlayCommands, MenuDragAndTrayThroughTheBridge) {
  CompanionApp c(true);
  c.sign_in();
  auto client = c.t.client();
  (void)c.record();
  tray::change_tray_icon(c.app(), tray::TrayIconState::Recording);

  // The tray's pause item reaches the companion through the application-wide menu handler.
  ASSERT_TRUE(client.sim("menu_click", {{"id", "companion.pause"}}));
  (void)c.app().post_and_wait([] {});  // the menu event was queued before this
  EXPECT_TRUE(c.audio->is_paused());
  EXPECT_EQ(client.sim("tray").value()["icon"], "Paused");

  ASSERT_TRUE(client.sim("drag", {{"to", {300, 200}}}));
  ASSERT_TRUE(client.invoke("start_overlay_drag"));
  (void)c.app().post_and_wait([] {});
  EXPECT_EQ(window(client, "recording_overlay")["x"], 300);
  EXPECT_EQ(client.invoke("get_settings").value()["overlay_location"], (json{300, 200}));

  ASSERT_TRUE(client.invoke("hide_recording_overlay_command"));  // the tray goes idle even during a visit
  EXPECT_EQ(client.sim("tray").value()["icon"], "Idle");
  EXPECT_EQ(error_of(client, "request_overlay_expanded", {{"expanded", true}}),
            "invalid args `expectedRevision` for command `request_overlay_expanded`: command request_overlay_expanded "
            "missing required key expectedRevision");

  // The companion menu: its items, and a choice that reaches the menu handler.
  ASSERT_TRUE(client.sim("popup", {{"choose", "companion.cancel"}}));
  ASSERT_TRUE(client.invoke("companion_menu"));
  auto menu = client.sim("popup").value();
  EXPECT_EQ(menu["window"], "recording_controls");
  EXPECT_EQ(menu["items"].back(),
            (json{{"id", "companion.cancel"}, {"text", "Discard current recording"}, {"enabled", true}}));
  (void)c.app().post_and_wait([] {});
  EXPECT_EQ(c.session->recording_context(), std::nullopt);
  EXPECT_FALSE(c.audio->is_recording());
}

}  // namespace
}  // namespace corvale::commands::overlay
