// Smart Pull and Smart Push as the pages reach them: the whole program started headless on the
// simulated platform, signed in through the fake identity provider, the chart window scripted with
// the `ax_window` verb and its fields read back with `ax_element`.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/emr.h"
#include "fakes/fake_identity.h"
#include "host/bridge_client.h"
#include "settings/settings_store.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale {
namespace {

using nlohmann::json;

// A small chart with one case per element: a caption that becomes the label of the field after it,
// a writable field with trailing blanks to be trimmed, and a password field whose value must not
// show up in a snapshot.
const json kChartTree = json::array({
    {{"id", "label"}, {"role", "AXStaticText"}, {"value", "Name:"}},
    {{"id", "name"}, {"role", "AXTextField"}, {"value", "Existing   "}, {"settable", true}},
    {{"id", "pw"}, {"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"value", "hunter2"}, {"settable", true}},
});

// Starts a fresh program for each test, with its own data, temporary files and configuration under
// `dir`. Commands go through `client`, the simulated platform is steered with `sim`, and whatever
// the main window would hear arrives on `events`.
class EmrProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program starts and reads it.
    std::ofstream(dir.path() / "config.json") << idp.config_overlay().dump();
    ASSERT_TRUE(util::create_private_dir(dir.path() / "tmp"));
    // Started hidden, so that showing the main window is something a test can see.
    const auto data = dir.path() / "data" / "com.corvale.app";
    // Parent first, then the application's own directory inside it.
    ASSERT_TRUE(util::create_private_dir(dir.path() / "data"));
    ASSERT_TRUE(util::create_private_dir(data));
    auto record = settings::get_default_settings();
    record.start_hidden = true;
    // Must be in place before the start below, since the program is to come up with its window
    // hidden.
    ASSERT_TRUE(corvale::testing::write_settings_file(data, record));
    const auto info_file = dir.path() / "ipc.json";
    child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                                 "--ipc-info", info_file.string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                 "TMPDIR=" + (dir.path() / "tmp").string(),
                                 "CORVALE_CONFIG=" + (dir.path() / "config.json").string()},
        (dir.path() / "out.log").string());
    // Waits up to 30 s (3000 times 10 ms) for the program to write its connection details. If it
    // does not, the read that follows fails with a message.
    for (int i = 0; i < 3000 && !std::filesystem::exists(info_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto info = host::read_ipc_info(info_file);
    ASSERT_TRUE(info) << info.error().message;
    client = std::make_unique<host::BridgeClient>(*info);
    // Opened before the test body acts, so that events caused by its commands are not missed.
    auto stream = host::EventStream::open(*info, "main");
    ASSERT_TRUE(stream) << stream.error().message;
    events = std::move(*stream);
  }
  // Runs after a failed set-up as well, when there may be no child yet. A program that does not
  // exit with 0 on SIGTERM fails the test.
  void TearDown() override {
    if (!child) return;
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
  }

  void sign_in() {
    // The claims are built around the real time, because the program is a separate process with a
    // clock of its own.
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    auto signed_in = client->invoke(
        "set_current_user", {{"userId", "clinician-1"}, {"authToken", idp.mint(idp.valid_claims("clinician-1", now))}});
    ASSERT_TRUE(signed_in) << signed_in.error().message;
  }
  // Uses EXPECT because ASSERT needs a function that returns nothing. After a failure the test
  // goes on with a null value.
  json ok(std::string_view cmd, const json& args = nullptr) {
    auto r = client->invoke(cmd, args);
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error().message);
    return r.value_or(json());
  }
  // The reverse of `ok`: a command that succeeds is reported here and gives an empty string, so
  // the comparison at the caller fails too.
  std::string error(std::string_view cmd, const json& args = nullptr) {
    auto r = client->invoke(cmd, args);
    EXPECT_FALSE(r) << cmd << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error().message;
  }
  json sim(std::string_view verb, const json& body = json::object()) {
    auto r = client->sim(verb, body);
    EXPECT_TRUE(r) << verb << ": " << (r ? "" : r.error().message);
    return r.value_or(json());
  }
  // The names of the events that arrive within the wait, in order.
  std::vector<json> drain(std::chrono::milliseconds wait) {
    // The wait starts again for each event, so draining ends after a quiet gap of that length and
    // can take longer in total. An item is the whole message, with both its name and its payload.
    std::vector<json> out;
    while (auto m = events->next(wait)) out.push_back(*m);
    return out;
  }
  void chart() {
    EXPECT_EQ(sim("ax_window", {{"pid", 4242}, {"app", "Chart"}, {"title", "Jane Doe - Chart"}, {"tree", kChartTree}}),
              json(nullptr));
  }

  // Members are destroyed in reverse order: the connections go first, then the child, and the
  // directory and identity provider it uses last.
  fakes::FakeIdentityProvider idp;
  testing::TempDir dir;
  std::unique_ptr<testing::ChildProcess> child;
  std::unique_ptr<host::BridgeClient> client;
  std::unique_ptr<host::EventStream> events;
};

TEST_F(EmrProgram, GuardsRefuseBeforeAnyScan) {
  // With a chart in front a scan could succeed, so the refusals below come from the guards.
  chart();
  EXPECT_EQ(error("capture_emr_snapshot"), "Sign in to use Smart Pull and Smart Push.");
  // The snapshot id is unknown on purpose: the sign-in check answers before anyone looks it up.
  EXPECT_EQ(error("push_emr_fields", {{"snapshotId", "nope"}, {"expectedWindowTitle", "x"}, {"fills", json::array()}}),
            "Sign in to use Smart Push.");
  EXPECT_EQ(error("request_overlay_smart_pull"), "Sign in to use Smart Pull.");
  EXPECT_EQ(error("request_overlay_smart_push"), "Sign in to use Smart Push.");
  sign_in();
  ok("change_privacy_mode_enabled_setting", {{"enabled", true}});
  (void)drain(std::chrono::milliseconds(300));
  EXPECT_EQ(error("capture_emr_snapshot"), "Smart Pull and Smart Push are disabled while Privacy Mode is on.");
  EXPECT_EQ(error("push_emr_fields", {{"snapshotId", "nope"}, {"expectedWindowTitle", "x"}, {"fills", json::array()}}),
            "Smart Push is disabled while Privacy Mode is on.");
  EXPECT_EQ(error("request_overlay_smart_pull"), "Smart Pull is disabled while Privacy Mode is on.");
  EXPECT_EQ(error("request_overlay_smart_push"), "Smart Push is disabled while Privacy Mode is on.");
  // A scan would announce itself with a status event. Those from the sign-in and the setting
  // change were drained earlier, so what arrives here belongs to the refused commands.
  for (const auto& m : drain(std::chrono::milliseconds(300))) EXPECT_NE(m["event"], "emr-context-status");
}

TEST_F(EmrProgram, ScanAndPushThroughTheBridge) {
  sign_in();
  // Without fills there is nothing to write, so even an unknown snapshot gives zero counts and no
  // error.
  EXPECT_EQ(ok("push_emr_fields", {{"snapshotId", "nope"}, {"expectedWindowTitle", "x"}, {"fills", json::array()}}),
            json::parse(R"({"filledCount":0,"failedCount":0,"abortedReason":null,"results":[]})"));
  EXPECT_EQ(error("capture_emr_snapshot"),
            "No active EMR or browser window found behind Corvale. Click your EMR window first and try again.");
  chart();
  // The window exists by now, which leaves the permission as the reason for the refusal.
  sim("permissions", {{"accessibility", false}});
  EXPECT_EQ(error("capture_emr_snapshot"),
            "ACCESSIBILITY_NOT_GRANTED: Enable Accessibility for Corvale in System Settings to read and fill EMR "
            "windows.");
  sim("permissions", {{"accessibility", true}});

  const json snapshot = ok("capture_emr_snapshot");
  EXPECT_EQ(snapshot["appName"], "Chart");
  EXPECT_EQ(snapshot["windowTitle"], "Jane Doe - Chart");
  EXPECT_EQ(snapshot["pid"], 4242);
  // The blanks after "Existing" are gone, and the two texts are joined by a line break. The single
  // entry in `fields` shows that the password field is left out, not just its value.
  EXPECT_EQ(snapshot["visibleText"], "Name:\nExisting");
  EXPECT_EQ(snapshot["fields"], json::parse(R"([{"id":"cv_field_0","label":"Name","role":"AXTextField",)"
                                            R"("currentValue":"Existing","writable":true,"isMultiline":false}])"));
  EXPECT_EQ(snapshot["visibleText"].get<std::string>().find("hunter2"), std::string::npos);

  // Appending keeps the old text: "Existing", a blank line, then "New". The asterisks of the
  // markdown are dropped on the way.
  const json fill_append = {{"fieldId", "cv_field_0"}, {"value", "**New**"}, {"replaceExisting", false}};
  json pushed = ok("push_emr_fields", {{"snapshotId", snapshot["snapshotId"]},
                                       {"expectedWindowTitle", "Jane Doe - Chart"},
                                       {"fills", json::array({fill_append})}});
  EXPECT_EQ(pushed["results"], json::parse(R"([{"fieldId":"cv_field_0","label":"Name","status":"filled",)"
                                           R"("method":"ax_value","error":null}])"));
  EXPECT_EQ(sim("ax_element", {{"id", "name"}})["value"], "Existing\n\nNew");

  // Placed on the clipboard first, because replacing a value here goes through a paste. The check
  // at the end shows that the user's own text is put back.
  ok("plugin:clipboard-manager|write_text", {{"text", "earlier clipboard"}});
  // A fill may also be an array in the order field id, value, replace. With true the old content
  // gives way, so "Plan" stands alone.
  pushed = ok("push_emr_fields", {{"snapshotId", snapshot["snapshotId"]},
                                  {"expectedWindowTitle", "Jane Doe - Chart"},
                                  {"fills", json::array({json::array({"cv_field_0", "**Plan**", true})})}});
  EXPECT_EQ(pushed["results"][0]["status"], "pasted");
  EXPECT_EQ(pushed["results"][0]["method"], "clipboard_paste");
  EXPECT_EQ(sim("ax_element", {{"id", "name"}})["value"], "Plan");
  EXPECT_EQ(sim("pasteboard")["plain"], "earlier clipboard");

  // The user moved to another chart in the same window.
  sim("ax_front", {{"pid", 4242}, {"title", "John Roe - Chart"}});
  // An empty expected title does not switch the check off: the front window now says John Roe
  // while the snapshot was taken from Jane Doe. The field keeps "Plan".
  pushed = ok("push_emr_fields", {{"snapshotId", snapshot["snapshotId"]},
                                  {"expectedWindowTitle", ""},
                                  {"fills", json::array({json::array({"cv_field_0", "x"})})}});
  EXPECT_EQ(pushed["abortedReason"],
            "EMR window changed to \"John Roe - Chart\". Stopped to avoid writing into the wrong chart.");
  EXPECT_EQ(sim("ax_element", {{"id", "name"}})["value"], "Plan");

  // One element is too few, since id and value are required. The arguments are rejected before the
  // title is looked at, hence an error instead of an aborted result.
  EXPECT_EQ(error("push_emr_fields", {{"snapshotId", snapshot["snapshotId"]},
                                      {"expectedWindowTitle", "x"},
                                      {"fills", json::array({json::array({"cv_field_0"})})}}),
            "invalid args `fills` for command `push_emr_fields`: invalid length 1, expected struct EmrFieldFill with "
            "2 to 4 elements");
}

TEST_F(EmrProgram, OverlayButtonsScanAndHandTheSnapshotOn) {
  sign_in();
  chart();
  (void)drain(std::chrono::milliseconds(300));
  const json pulled = ok("request_overlay_smart_pull");
  auto seen = drain(std::chrono::milliseconds(500));
  std::vector<json> emr;
  for (const auto& m : seen)
    if (m["event"].get<std::string>().starts_with("emr-")) emr.push_back(m);
  // Other events may arrive in between, so those that start with "emr-" are picked out. Their
  // order matters: the status with `pulling` set comes before the snapshot is handed over.
  ASSERT_EQ(emr.size(), 2u);
  EXPECT_EQ(emr[0]["event"], "emr-context-status");
  EXPECT_EQ(emr[0]["payload"], json::parse(R"({"attached":false,"label":null,"pulling":true,"error":null})"));
  EXPECT_EQ(emr[1]["event"], "emr-overlay-pull-requested");
  EXPECT_EQ(emr[1]["payload"], pulled);

  const json pushed = ok("request_overlay_smart_push");
  // Each request scans anew, so the push does not reuse the snapshot of the pull.
  EXPECT_NE(pushed["snapshotId"], pulled["snapshotId"]);
  bool handed = false;
  for (const auto& m : drain(std::chrono::milliseconds(500)))
    if (m["event"] == "emr-overlay-push-requested") handed = m["payload"] == pushed;
  EXPECT_TRUE(handed);

  EXPECT_EQ(ok("notify_emr_context_status",
               {{"attached", true}, {"label", "Jane Doe - Chart"}, {"pulling", false}, {"error", nullptr}}),
            json(nullptr));
  bool status = false;
  for (const auto& m : drain(std::chrono::milliseconds(500)))
    if (m["event"] == "emr-context-status")
      status = m["payload"] ==
               json{{"attached", true}, {"label", "Jane Doe - Chart"}, {"pulling", false}, {"error", nullptr}};
  EXPECT_TRUE(status);
  // A null `error` is accepted as a value, but leaving out the `label` key is refused.
  EXPECT_EQ(error("notify_emr_context_status", {{"attached", true}, {"pulling", false}, {"error", nullptr}}),
            "invalid args `label` for command `notify_emr_context_status`: command notify_emr_context_status missing "
            "required key label");
}

TEST_F(EmrProgram, OverlaySmartPushCollapsesThePanelAndShowsTheMainWindowOnlyAfterAScan) {
  sign_in();
  // Asks for the window list afresh at each call, so a result kept earlier, such as `before`,
  // stays a picture of that moment.
  auto main_window = [&] {
    for (const auto& w : sim("windows"))
      if (w["label"] == "main") return w;
    ADD_FAILURE() << "no main window";
    return json();
  };
  const json expanded = ok("set_overlay_expanded", {{"expanded", true}});
  ASSERT_EQ(expanded["expanded"], true);
  const json before = main_window();
  // Guards the checks further down: if the window were visible already, showing it would prove
  // nothing.
  ASSERT_EQ(before["visible"], false);

  // No chart behind Corvale: the scan fails and nothing moves.
  EXPECT_EQ(error("request_overlay_smart_push"),
            "No active EMR or browser window found behind Corvale. Click your EMR window first and try again.");
  // The panel is still open and the window still hidden, so a failed scan leaves the user where
  // they were.
  EXPECT_EQ(ok("get_overlay_layout"), expanded);
  EXPECT_EQ(main_window(), before);

  chart();
  (void)ok("request_overlay_smart_push");
  EXPECT_EQ(ok("get_overlay_layout")["expanded"], false);
  EXPECT_EQ(main_window()["visible"], true);
  EXPECT_EQ(main_window()["focused"], true);
}

// Compared as text because comparing parsed objects would not notice a different key order.
// `error` is not set here and still appears, as null.
TEST(EmrContextStatusPayload, KeysInOrder) {
  EXPECT_EQ(
      (commands::emr::EmrContextStatusPayload{.attached = true, .label = "Chart", .pulling = false}.to_json().dump()),
      R"({"attached":true,"label":"Chart","pulling":false,"error":null})");
}

}  // namespace
}  // namespace corvale
