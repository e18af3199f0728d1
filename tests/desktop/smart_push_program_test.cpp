// Smart Pull and Smart Push into another application's real window: build/corvale --headless
// --platform linux on the session's display, signed in through the fake identity provider, with
// build/fake-text-app "Chart A" in front; then the system-audio tap with and without a private
// PulseAudio server.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "host/bridge_client.h"
#include "settings/settings_store.h"
#include "fakes/fake_text_app.h"
#include "support/process.h"
#include "support/pulse_server.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SmartPushProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "config.json") << idp.config_overlay().dump();
    const auto data = dir.path() / "data" / "com.corvale.app";
    ASSERT_TRUE(util::create_private_dir(dir.path() / "data"));
    ASSERT_TRUE(util::create_private_dir(data));
    auto record = settings::get_default_settings();
    record.start_hidden = true;
    ASSERT_TRUE(corvale::testing::write_settings_file(data, record));
    const auto info_file = dir.path() / "ipc.json";
    child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "linux",
                                 "--ipc-info", info_file.string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "CORVALE_CONFIG=" + (dir.path() / "config.json").string()},
        (dir.path() / "out.log").string());
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(info_file); }, 60000)) << log();
    auto info = host::read_ipc_info(info_file);
    ASSERT_TRUE(info) << info.error().message;
    client = std::make_unique<host::BridgeClient>(*info);
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    auto signed_in = client->invoke(
        "set_current_user", {{"userId", "clinician-1"}, {"authToken", idp.mint(idp.valid_claims("clinician-1", now))}});
    ASSERT_TRUE(signed_in) << signed_in.error().message;
  }
  void TearDown() override {
    if (!child) return;
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(30000), 0) << log();
  }

  std::string log() const { return testing::slurp(dir.path() / "out.log"); }
  json ok(std::string_view cmd, const json& args = nullptr) {
    auto r = client->invoke(cmd, args);
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error().message);
    return r.value_or(json());
  }

  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> child;
  std::unique_ptr<host::BridgeClient> client;
};

std::string lines_of(testing::FakeTextApp& app) {
  std::string out = "the chart printed:\n";
  for (const auto& line : app.lines()) out += line.dump() + "\n";
  return out;
}

const json* field_labelled(const json& snapshot, const std::string& label) {
  for (const auto& f : snapshot["fields"])
    if (f["label"] == label) return &f;
  return nullptr;
}

TEST_F(SmartPushProgram, ScanAndPushIntoARealWindowAndTheCallAudioTap) {
  testing::FakeTextApp chart("Chart A");
  ASSERT_TRUE(chart.ok());
  chart.send("focus name");
  chart.send("set-clipboard earlier text");

  EXPECT_EQ(ok("request_accessibility_trust"), json(true)) << log();
  EXPECT_EQ(ok("is_accessibility_trusted"), json(true));

  // The chart comes forward and registers on the bus a moment after it shows, its tree filling in
  // piece by piece.
  json snapshot;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = client->invoke("capture_emr_snapshot");
        if (!r || (*r)["windowTitle"] != "Chart A" || !field_labelled(*r, "Name") || !field_labelled(*r, "Notes"))
          return false;
        snapshot = *r;
        return true;
      },
      30000))
      << log();
  EXPECT_EQ(snapshot["pid"], chart.pid());
  const json* name = field_labelled(snapshot, "Name");
  const json* notes = field_labelled(snapshot, "Notes");
  ASSERT_TRUE(name && notes) << snapshot.dump();
  EXPECT_EQ(snapshot.dump().find("hunter2"), std::string::npos) << snapshot.dump();

  const json fill_name = {{"snapshotId", snapshot["snapshotId"]},
                          {"expectedWindowTitle", "Chart A"},
                          {"fills", json::array({{{"fieldId", (*name)["id"]}, {"value", "Jane Roe"}}})}};
  json pushed = ok("push_emr_fields", fill_name);
  ASSERT_EQ(pushed["results"].size(), 1u) << pushed.dump();
  // The value goes in through the chart's accessibility interface when the chart answers within the
  // field's messaging timeout (80 ms); a busy chart answers later and the push pastes instead, as it
  // should. Either way the name lands once. (The value path on its own: Atspi in atspi_test.cpp.)
  const json& by = pushed["results"][0];
  if (by["method"] == "ax_value") {
    EXPECT_EQ(by["status"], "filled") << pushed.dump();
  } else {
    EXPECT_EQ(by["method"], "clipboard_paste") << pushed.dump();
    EXPECT_EQ(by["status"], "pasted") << pushed.dump();
  }
  EXPECT_TRUE(chart.wait_for_field("name", "Jane Roe")) << lines_of(chart);

  pushed = ok("push_emr_fields",
              {{"snapshotId", snapshot["snapshotId"]},
               {"expectedWindowTitle", "Chart A"},
               {"fills", json::array({{{"fieldId", (*notes)["id"]}, {"value", "Jane Roe"}, {"richText", true}}})}});
  ASSERT_EQ(pushed["results"].size(), 1u) << pushed.dump();
  EXPECT_EQ(pushed["results"][0]["status"], "pasted") << pushed.dump();
  EXPECT_EQ(pushed["results"][0]["method"], "clipboard_paste");
  EXPECT_TRUE(chart.wait_for_field("notes", "Jane Roe")) << lines_of(chart) << log();
  // The clinician's clipboard comes back only after the chart fetched the paste.
  const json kEarlier = {{"clipboard", "earlier text"}};
  EXPECT_EQ(chart.clipboard(), kEarlier);
}

TEST(SmartPushProgramAudio, TheTapIsAvailableExactlyWhileASoundServerAnswers) {
  for (bool serving : {true, false}) {
    // Without serving, PULSE_SERVER names a socket that nobody answers.
    testing::PulseServer pulse(serving);
    if (serving) {
      ASSERT_TRUE(pulse.wait_ready()) << pulse.log();
    }
    testing::TempDir dir;
    const auto info_file = dir.path() / "ipc.json";
    testing::ChildProcess child({std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "linux",
                                 "--ipc-info", info_file.string()},
                                {"XDG_DATA_HOME=" + dir.path().string()}, (dir.path() / "out.log").string());
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(info_file); }, 60000));
    auto info = host::read_ipc_info(info_file);
    ASSERT_TRUE(info) << info.error().message;
    host::BridgeClient client(*info);
    auto available = client.invoke("is_system_audio_available");
    ASSERT_TRUE(available) << available.error().message;
    EXPECT_EQ(*available, json(serving));
    if (serving) {
      // A server that dies while the program runs is noticed (the answer is cached a second).
      pulse.kill();
      EXPECT_TRUE(testing::eventually([&] {
        auto now = client.invoke("is_system_audio_available");
        return now && *now == json(false);
      }));
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(30000), 0) << testing::slurp(dir.path() / "out.log");
  }
}

}  // namespace
}  // namespace corvale
