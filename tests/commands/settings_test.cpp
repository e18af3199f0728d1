/*
 * Runs the settings and shortcut commands as a front end would call them: by command name with
 * JSON arguments, mostly against an in-process TestApp and once against the built program. A
 * typical test seeds a session, a store or a settings file, invokes commands, and then compares
 * the answer, the settings read back and the settings-changed events. Small helpers add the
 * shortcut plugin, run the shortcut set-up and hand a signed-in session to the app. Tests that
 * read settings_store.json back first stop the app or program, because the saved file is checked
 * as it stands after exit.
 */
#include <signal.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/bridge_client.h"
#include "host/global_shortcut.h"
#include "identity/user_session.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale::shortcut {
namespace {

using corvale::user_session::UserSession;
using nlohmann::json;
using nlohmann::ordered_json;

// The options come in by value, so a caller can name just the fields it wants, such as .bridge or
// .data_dir. A configure function the caller had set would be replaced here.
testing::TestAppOptions with_shortcuts(testing::TestAppOptions o = {}) {
  o.configure = [](host::Builder& b) { b.plugin(std::make_unique<host::GlobalShortcutPlugin>()); };
  return o;
}

// What the set-up step does with the settings at start-up.
void start_up(testing::TestApp& t) {
  // Set-up is posted to the app instead of being called directly from the test thread. The lambda
  // borrows t, which works because post_and_wait returns only once there is a result to hand back.
  auto r = t.app().post_and_wait([&] { return init_shortcuts(t.app()); });
  // A failed ASSERT returns from this helper only; the calling test carries on, with the failure
  // recorded.
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// The page's view: the answer's text as it crosses the bridge.
std::string raw_answer(testing::TestApp& t, std::string_view cmd, const json& args) {
  // The body is returned unparsed because key order and the digits of a float are part of what is
  // checked, and parsing into the default json type would sort the keys.
  auto r = t.client().request("POST", "/ipc", json{{"cmd", cmd}, {"args", args}, {"label", "main"}}.dump());
  EXPECT_TRUE(r.has_value());
  return r ? r->body : "";
}

// A missing file yields an empty string, not an error here; a json::parse of that result then
// throws, so the test still fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The order matters: begin_auth_transition gives the ticket that commit_login consumes, and
// recording is begun after the login is committed. The session is handed to the app last, so
// commands first see it in its final state. Before this call the app has no user, which the
// privacy-mode test uses for its refusal.
std::shared_ptr<UserSession> signed_in(testing::TestApp& t, bool recording) {
  auto session = std::make_shared<UserSession>();
  auto ticket = session->begin_auth_transition();
  EXPECT_TRUE(ticket.has_value());
  EXPECT_TRUE(session->commit_login(*ticket, "user-1").has_value());
  if (recording) {
    EXPECT_TRUE(session->begin_recording_internal(true).has_value());
  }
  t.app().manage(session);
  return session;
}

// Uses the HTTP bridge, not t.invoke, because it checks the exact text that reaches the page and
// then how the same record looks on disk.
TEST(SettingsCommands, ThroughTheBridgeOnAFreshDataFolder) {
  testing::TestApp t(with_shortcuts({.bridge = true}));
  start_up(t);
  // This flag is saved beside the "settings" record, not inside it, as the check of
  // autostart_cleanup_v1 at the top level of the file shows further down.
  ASSERT_TRUE(settings::mark_autostart_cleanup_completed(**settings::app_store(t.app())).has_value());

  auto body = raw_answer(t, "get_settings", nullptr);
  // The threshold is a 32-bit float and must reach the page in its short form, 0.7. The file holds
  // the same number widened to a double, 0.699999988079071.
  EXPECT_NE(body.find("\"streaming_confidence_threshold\":0.7,"), std::string::npos) << body;
  // ordered_json keeps the keys as they appear in the text. Plain json would sort them, and the
  // comparison with record_keys() would no longer test the order sent.
  auto reply = ordered_json::parse(body)["ok"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>(settings::record_keys().begin(), settings::record_keys().end()));

  auto c = t.client();
  // The mode is trimmed and lower-cased before matching, so "  RAW " is stored and answered as
  // "raw". A text that still does not match, such as "raw.", is no error: it becomes "smart",
  // which is the value found in the file at the end.
  EXPECT_EQ(c.invoke("change_dictation_mode_setting", {{"mode", "  RAW "}}), Result<json>("raw"));
  EXPECT_EQ(c.invoke("change_dictation_mode_setting", {{"mode", "raw."}}), Result<json>("smart"));
  // Unlike the dictation mode, the specialty is matched with its case: "Cardiology" is refused
  // here, while "cardiology" is accepted in the table test below.
  EXPECT_EQ(c.invoke("change_medical_specialty_setting", {{"specialty", "Cardiology"}}),
            fail("Unknown medical specialty"));
  EXPECT_EQ(c.invoke("log_message", {{"message", "hello"}}),
            fail("invalid args `level` for command `log_message`: command log_message missing required key level"));
  // An unknown binding id is reported inside a successful answer, with success false and a null
  // binding. A shortcut made of modifiers alone, in the next check, makes the command itself fail.
  // Callers have to handle both forms.
  EXPECT_EQ(raw_answer(t, "change_binding", {{"id", "nope"}, {"binding", "ctrl+a"}}),
            R"({"ok":{"success":false,"binding":null,"error":"Binding with id 'nope' not found"}})");
  EXPECT_EQ(c.invoke("change_binding", {{"id", "transcribe"}, {"binding", "Shift + CTRL"}}),
            fail("Shortcut must contain at least one non-modifier key"));

  ASSERT_EQ(t.stop(), 0);  // the store saves at exit
  auto text = read_file(t.data_dir() / "settings_store.json");
  EXPECT_NE(text.find("\"streaming_confidence_threshold\": 0.699999988079071"), std::string::npos) << text;
  auto file = ordered_json::parse(text);
  EXPECT_EQ(file["autostart_cleanup_v1"], true);
  std::vector<std::string> stored;
  for (const auto& [k, v] : file["settings"].items()) stored.push_back(k);
  // The count pins the number of saved settings, so adding or removing one means changing it here.
  // On disk the keys are sorted, whereas the bridge sends them in record_keys() order.
  EXPECT_EQ(stored.size(), 34u);
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  EXPECT_EQ(file["settings"]["dictation_mode"], "smart");
}

// Loading repairs a record key by key: a value of the wrong type goes back to its default, the
// valid ones are kept, and the record as it was is set aside in a separate file.
TEST(SettingsCommands, AnIllTypedStoredKeyLeavesAReadableCopyOfTheOldRecord) {
  testing::TempDir dir;
  auto data = dir.path() / "com.corvale.app";
  std::filesystem::create_directories(data);
  // Just push_to_talk has a wrong type, a string where a boolean belongs. The many settings
  // missing from this record are not listed in the notice, so absence alone does not count as
  // unreadable.
  json old = {{"bindings", json::object()},
              {"push_to_talk", "yes"},
              {"audio_feedback", true},
              {"custom_words", json::array({"myxedema"})}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the app opens it.
  std::ofstream(data / "settings_store.json") << json{{"settings", old}}.dump(2);

  testing::TestApp t(with_shortcuts({.data_dir = data}));
  start_up(t);
  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().starts_with("settings_store.unreadable-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy holds the bare settings record, without the outer "settings" key of the store file,
  // so it is compared with old itself.
  EXPECT_EQ(json::parse(read_file(copies[0])), old);
  auto now = t.invoke("get_settings");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ((*now)["push_to_talk"], false);
  EXPECT_EQ((*now)["custom_words"], json::array({"myxedema"}));
  auto notice = t.invoke("take_settings_notice");
  ASSERT_TRUE(notice.has_value());
  // The notice names the reset setting in words, "push to talk" instead of push_to_talk, and gives
  // the full path of the copy, which is why the copy has to be found first.
  EXPECT_EQ(*notice, "Corvale couldn’t read some of your settings, so these were reset to their defaults: push to "
                     "talk. Everything else was kept. Your old settings file is kept at " +
                         copies[0].string() + ".");
  // Taking the notice also clears it, so a second call answers null and the user is not told
  // twice.
  EXPECT_EQ(t.invoke("take_settings_notice"), Result<json>(json(nullptr)));
}

// The program itself, started on a data folder whose settings hold one voice macro with a number
// for its trigger: the shortcut, the dictionary and the other macros survive, the main window is
// told once which setting was reset and where the old file is, and the repaired record is saved.
TEST(SettingsProgram, OneIllTypedMacroCostsOnlyThatMacro) {
  testing::TempDir dir;
  const auto data = dir.path() / "data" / "com.corvale.app";
  std::filesystem::create_directories(data);
  const json good_macro = {{"id", "custom-1"}, {"trigger", "normal exam"}, {"replacement", "Normal exam."},
                           {"enabled", true}, {"noLeadingSpace", false}};
  // Starting from the defaults gives a complete, well-typed record; the bad macro added below is
  // then the one thing to repair.
  json record = settings::to_store_json(settings::get_default_settings());
  record["bindings"]["transcribe"]["current_binding"] = "ctrl+shift+d";
  record["custom_words"] = json::array({"myxedema", "Adalimumab"});
  // custom-2 also leaves out noLeadingSpace, but that field is optional, as the accepted macro at
  // the end of the last test shows. The numeric trigger is what makes it unreadable.
  record["dictation_macros"] = json::array(
      {good_macro, {{"id", "custom-2"}, {"trigger", 42}, {"replacement", "x"}, {"enabled", true}}});
  record["privacy_mode_enabled"] = true;
  const json old_store = {{"settings", record}};
  std::ofstream(data / "settings_store.json") << old_store.dump(2);

  const auto info_file = dir.path() / "ipc.json";
  testing::ChildProcess program({std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim",
                                 "--ipc-info", info_file.string()},
                                {"XDG_DATA_HOME=" + (dir.path() / "data").string()},
                                (dir.path() / "corvale.log").string());
  // The info file appears once the bridge can be reached. Polling lasts at most 3000 × 10 ms,
  // about 30 seconds; after that the read below fails and the ASSERT shows its message.
  for (int i = 0; i < 3000 && !std::filesystem::exists(info_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto info = host::read_ipc_info(info_file);
  ASSERT_TRUE(info) << info.error().message;
  host::BridgeClient client(*info);

  auto now = client.invoke("get_settings");
  ASSERT_TRUE(now.has_value()) << now.error().message;
  EXPECT_EQ((*now)["bindings"]["transcribe"]["current_binding"], "ctrl+shift+d");
  EXPECT_EQ((*now)["custom_words"], json::array({"myxedema", "Adalimumab"}));
  // The bad macro is dropped from the list, not replaced by a default one, and its neighbour comes
  // through unchanged.
  EXPECT_EQ((*now)["dictation_macros"], json::array({good_macro}));
  EXPECT_EQ((*now)["privacy_mode_enabled"], true);

  std::vector<std::filesystem::path> copies;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().starts_with("settings_store.unreadable-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy must still contain custom-2 with its trigger of 42, since this is where the user can
  // recover what was dropped.
  EXPECT_EQ(json::parse(read_file(copies[0])), record);
  auto notice = client.invoke("take_settings_notice");
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(*notice, "Corvale couldn’t read some of your settings, so these were reset to their defaults: 1 voice "
                     "macro. Everything else was kept. Your old settings file is kept at " +
                         copies[0].string() + ".");
  EXPECT_EQ(client.invoke("take_settings_notice"), Result<json>(json(nullptr)));

  // The file is read after a normal exit with status 0, so the check covers what the program
  // saved, not the text this test wrote before starting it.
  program.signal(SIGTERM);
  ASSERT_EQ(program.wait(30000), 0);
  auto saved = json::parse(read_file(data / "settings_store.json"))["settings"];
  EXPECT_EQ(saved["dictation_macros"], json::array({good_macro}));
  EXPECT_EQ(saved["custom_words"], json::array({"myxedema", "Adalimumab"}));
  EXPECT_EQ(saved["bindings"]["transcribe"]["current_binding"], "ctrl+shift+d");
}

// While a visit is being recorded, the settings that shape the recording are locked; others can
// still be changed.
TEST(SettingsCommands, RecordingSettingsWaitForTheVisitToEnd) {
  testing::TestApp t(with_shortcuts());
  signed_in(t, true);
  const auto busy = fail("Finish the active visit before changing recording settings.");
  struct Case {
    const char* cmd;
    json args;
  } guarded[] = {
      {"change_ptt_setting", {{"enabled", true}}},
      {"change_ai_scribe_enabled_setting", {{"enabled", false}}},
      {"change_ai_scribe_default_template_setting", {{"template", "Progress Note"}}},
      {"change_translate_to_english_setting", {{"enabled", true}}},
      {"change_selected_language_setting", {{"language", "de"}}},
      {"change_streaming_mode_enabled_setting", {{"enabled", true}}},
      {"change_privacy_mode_enabled_setting", {{"enabled", true}}},
  };
  // Each command gets a well-formed argument, so the busy message can come only from the visit
  // guard. The two checks after the loop make sure a refusal neither changed a value nor sent an
  // event.
  for (const auto& c : guarded) EXPECT_EQ(t.invoke(c.cmd, c.args), busy) << c.cmd;
  EXPECT_EQ(settings::get_settings(t.app()), settings::get_default_settings());
  EXPECT_TRUE(t.events().named("settings-changed").empty());

  // Audio feedback is outside the guard, which shows that the lock is per setting and not on the
  // whole store.
  EXPECT_EQ(t.invoke("change_audio_feedback_setting", {{"enabled", true}}), Result<json>(nullptr));
  EXPECT_TRUE(settings::get_settings(t.app()).audio_feedback);
}

TEST(SettingsCommands, PrivacyModeNeedsASignedInUserEvenToTurnItOff) {
  testing::TestApp t(with_shortcuts());
  // With no session in the app, even switching privacy mode off is refused, so the login check
  // does not depend on the requested value.
  EXPECT_EQ(t.invoke("change_privacy_mode_enabled_setting", {{"enabled", false}}),
            fail("Authentication required: No user logged in"));
  // The session is signed in but not recording, because an active visit would bring the busy error
  // instead.
  signed_in(t, false);
  EXPECT_EQ(t.invoke("change_privacy_mode_enabled_setting", {{"enabled", true}}), Result<json>(nullptr));
  EXPECT_TRUE(settings::get_settings(t.app()).privacy_mode_enabled);
  auto events = t.events().named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"setting", "privacy_mode_enabled"}, {"value", true}}));
}

TEST(SettingsCommands, StoreTheirValueAndAnnounceOnlyWhereTheFrontEndNeedsIt) {
  // No session is added, so these commands work without a login. That includes the ones an active
  // visit would block.
  testing::TestApp t(with_shortcuts());
  // One row per command. The key is both the field read back from get_settings and the "setting"
  // name in the event, and stored is the value expected in both places.
  struct Case {
    const char* cmd;
    json args;
    const char* key;
    json stored;
    bool announced;
  } cases[] = {
      {"change_ptt_setting", {{"enabled", true}}, "push_to_talk", true, false},
      {"change_audio_feedback_setting", {{"enabled", true}}, "audio_feedback", true, false},
      {"change_start_hidden_setting", {{"enabled", true}}, "start_hidden", true, true},
      {"change_ai_scribe_enabled_setting", {{"enabled", false}}, "ai_scribe_enabled", false, true},
      {"change_ai_scribe_default_template_setting", {{"template", ""}}, "ai_scribe_default_template", "", true},
      {"change_translate_to_english_setting", {{"enabled", true}}, "translate_to_english", true, false},
      {"change_selected_language_setting", {{"language", ""}}, "selected_language", "", false},
      {"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true, true},
      {"update_custom_words",
       {{"words", json::array({"metoprolol", "Kussmaul"})}},
       "custom_words",
       json::array({"metoprolol", "Kussmaul"}),
       false},
      {"change_medical_specialty_setting", {{"specialty", "cardiology"}}, "medical_specialty", "cardiology", false},
      {"set_model_unload_timeout", {{"timeout", "sec5"}}, "model_unload_timeout", "sec5", false},
      {"change_word_correction_threshold_setting", {{"threshold", 1}}, "word_correction_threshold", 1.0, false},
      {"change_streaming_chunk_size_setting", {{"sizeMs", 250}}, "streaming_chunk_size_ms", 250, true},
      {"change_streaming_paste_delay_setting", {{"delayMs", 250}}, "streaming_paste_delay_ms", 250, true},
      {"change_streaming_quality_preset_setting", {{"preset", "fast"}}, "streaming_quality_preset", "fast", true},
      {"change_background_processing_enabled_setting",
       {{"enabled", false}},
       "background_processing_enabled",
       false,
       true},
      {"change_rich_text_enabled_setting", {{"enabled", false}}, "rich_text_enabled", false, true},
      {"change_compatibility_paste_enabled_setting", {{"enabled", true}}, "compatibility_paste_enabled", true, true},
  };
  // The rows share one app and their changes pile up, so the events are cleared before each
  // command; otherwise an earlier announcement would be counted for a later row. Empty strings for
  // the template and the language are kept as given, and the integer 1 is accepted as a threshold
  // and compares equal to 1.0.
  for (const auto& c : cases) {
    t.events().clear();
    EXPECT_EQ(t.invoke(c.cmd, c.args), Result<json>(nullptr)) << c.cmd;
    auto now = t.invoke("get_settings");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ((*now)[c.key], c.stored) << c.cmd;
    auto events = t.events().named("settings-changed");
    if (c.announced) {
      ASSERT_EQ(events.size(), 1u) << c.cmd;
      EXPECT_EQ(events[0].payload, (json{{"setting", c.key}, {"value", c.stored}})) << c.cmd;
      // The event carries no target, so it is not aimed at one particular window.
      EXPECT_FALSE(events[0].target.has_value());
    } else {
      // For these settings a front end gets no event and has to read the settings again to see a
      // change made elsewhere.
      EXPECT_TRUE(events.empty()) << c.cmd;
    }
  }
}

// Turning streaming on overwrites the chunk size: 3000 is stored first and 2000 is found
// afterwards. The single event names only the mode, so a listener that shows the chunk size must
// fetch the settings again.
TEST(SettingsCommands, StreamingModePinsTheParametersAndAnnouncesOnlyItself) {
  testing::TestApp t(with_shortcuts());
  ASSERT_TRUE(t.invoke("change_streaming_chunk_size_setting", {{"sizeMs", 3000}}).has_value());
  ASSERT_TRUE(t.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 0.7}}).has_value());
  EXPECT_EQ(settings::get_settings(t.app()).streaming_chunk_size_ms, 3000u);
  // Drops the announcements of the two preparing calls, so that exactly one event can be expected.
  t.events().clear();
  ASSERT_TRUE(t.invoke("change_streaming_mode_enabled_setting", {{"enabled", true}}).has_value());
  auto s = settings::get_settings(t.app());
  EXPECT_TRUE(s.streaming_mode_enabled);
  EXPECT_EQ(s.streaming_chunk_size_ms, 2000u);
  auto events = t.events().named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"setting", "streaming_mode_enabled"}, {"value", true}}));
}

TEST(SettingsCommands, TheConfidenceThresholdIsAnnouncedAsTheStored32BitValue) {
  testing::TestApp t(with_shortcuts());
  ASSERT_TRUE(t.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 0.7}}).has_value());
  auto events = t.events().named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  // The request carries the double 0.7, which is narrowed to a float for storage and widened again
  // for the event. Comparing the dumped text shows that the stored value is announced, not the
  // argument as it came in.
  EXPECT_EQ(events[0].payload.dump(), R"({"setting":"streaming_confidence_threshold","value":0.699999988079071})");
  // Beyond the 32-bit range it would become infinite, which no JSON can hold.
  EXPECT_FALSE(t.invoke("change_streaming_confidence_threshold_setting", {{"threshold", 1e39}}).has_value());
  // The refused value leaves the earlier one in place.
  EXPECT_EQ(settings::get_settings(t.app()).streaming_confidence_threshold, 0.7f);
}

// Out of its range a numeric setting is refused by the command, with its range, and nothing is
// written or announced.
TEST(SettingsCommands, NumericValuesOutsideTheirRangesAreRefused) {
  testing::TestApp t(with_shortcuts());
  const auto before = settings::get_settings(t.app());
  t.events().clear();
  // The values have the right JSON type but lie outside the setting's range, from just beyond it
  // (2 for a limit of 1) to the ends of the number types. The refusal therefore comes from the
  // command's range check, not from argument decoding, and its text states both bounds.
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  } cases[] = {
      {"change_word_correction_threshold_setting", {{"threshold", -1e308}},
       "The word correction threshold must be between 0 and 1"},
      {"change_streaming_chunk_size_setting", {{"sizeMs", std::numeric_limits<uint64_t>::max()}},
       "The streaming chunk size (ms) must be between 250 and 30000"},
      {"change_streaming_paste_delay_setting", {{"delayMs", 86400000}},
       "The streaming paste delay (ms) must be between 0 and 10000"},
      {"change_streaming_confidence_threshold_setting", {{"threshold", 2}},
       "The confidence threshold must be between 0 and 1"},
  };
  for (const auto& c : cases) {
    auto r = t.invoke(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(settings::to_json_text(settings::get_settings(t.app())), settings::to_json_text(before));
  EXPECT_TRUE(t.events().named("settings-changed").empty());
}

TEST(SettingsCommands, OverlayPlacementForgetsTheDraggedPlaceAndNeverHidesAVisiblePill) {
  testing::TestApp t(with_shortcuts());
  // Writes straight to the store, past the commands, to seed a dragged location. Without it, the
  // check for a null location could pass without anything having been cleared.
  auto put = [&](settings::OverlayPosition p) {
    auto store = *settings::app_store(t.app());
    auto s = settings::get_settings(*store);
    s.overlay_position = p;
    s.overlay_location = settings::OverlayLocation{-40, 1200};
    settings::write_settings(*store, s);
  };
  // Matching respects case: "Top" is not recognised and becomes "bottom". Each round starts from
  // Top with a location set, so the fallback can be told apart from leaving the old value alone.
  for (auto [text, stored] : {std::pair{"Top", "bottom"}, std::pair{"top", "top"}, std::pair{"none", "none"}}) {
    put(settings::OverlayPosition::Top);
    EXPECT_EQ(t.invoke("change_overlay_position_setting", {{"position", text}}), Result<json>(nullptr));
    auto now = *t.invoke("get_settings");
    EXPECT_EQ(now["overlay_position"], stored) << text;
    EXPECT_EQ(now["overlay_location"], nullptr) << text;
  }
  // A position of none means no pill on screen. Choosing "hidden" agrees with that and leaves it,
  // while "always" needs a place to show the pill, so the position moves to "bottom".
  put(settings::OverlayPosition::None);
  ASSERT_TRUE(t.invoke("set_overlay_visibility", {{"visibility", "hidden"}}).has_value());
  EXPECT_EQ((*t.invoke("get_settings"))["overlay_position"], "none");
  ASSERT_TRUE(t.invoke("set_overlay_visibility", {{"visibility", "always"}}).has_value());
  auto now = *t.invoke("get_settings");
  EXPECT_EQ(now["overlay_visibility"], "always");
  EXPECT_EQ(now["overlay_position"], "bottom");
}

TEST(SettingsCommands, ArgumentsOutsideTheirTypesAreRefusedBeforeAnythingIsWritten) {
  testing::TestApp t(with_shortcuts());
  // These are refused while the arguments are decoded, before the command body runs. Variants must
  // match exactly, so "Never" fails where `never` is listed; -1 cannot be a u64; and a macro
  // without enabled is incomplete.
  struct Case {
    const char* cmd;
    json args;
    const char* error;
  } cases[] = {
      {"set_overlay_visibility",
       {{"visibility", "sometimes"}},
       "invalid args `visibility` for command `set_overlay_visibility`: unknown variant `sometimes`, expected one of "
       "`always`, `recording_only`, `hidden`"},
      {"set_model_unload_timeout",
       {{"timeout", "Never"}},
       "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `Never`, expected one of "
       "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec5`"},
      {"change_streaming_chunk_size_setting",
       {{"sizeMs", -1}},
       "invalid args `sizeMs` for command `change_streaming_chunk_size_setting`: invalid value: integer `-1`, expected u64"},
      {"update_dictation_macros",
       {{"macros", json::array({json{{"id", "m1"}, {"trigger", "t"}, {"replacement", "r"}}})}},
       "invalid args `macros` for command `update_dictation_macros`: missing field `enabled`"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.invoke(c.cmd, c.args), fail(c.error)) << c.cmd;
  EXPECT_EQ(settings::get_settings(t.app()), settings::get_default_settings());

  // Lists past any clinician's are refused at the edge with their cap, and nothing is stored.
  json words = json::array();
  // Far more than the cap of 5000, and the message must give the real count. The macro list and
  // the two long strings go just one past their limits instead: 1001 of 1000, 4097 of 4096 and 257
  // of 256.
  for (int i = 0; i < 100'000; ++i) words.push_back(fmt::format("word{}", i));
  json macro = {{"id", "m"}, {"trigger", "t"}, {"replacement", "r"}, {"enabled", true}};
  json many_macros = json::array();
  for (int i = 0; i < 1001; ++i) many_macros.push_back(macro);
  json long_macro = macro;
  long_macro["replacement"] = std::string(4097, 'r');
  const Case capped[] = {
      {"update_custom_words", {{"words", words}}, "Too many custom words: 100000 (at most 5000)"},
      {"update_custom_words", {{"words", json::array({std::string(257, 'w')})}}, "A custom word is longer than 256 bytes"},
      {"update_dictation_macros", {{"macros", many_macros}}, "Too many dictation macros: 1001 (at most 1000)"},
      {"update_dictation_macros",
       {{"macros", json::array({long_macro})}},
       "A dictation macro's trigger or replacement is longer than 4096 bytes"},
  };
  for (const auto& c : capped) EXPECT_EQ(t.invoke(c.cmd, c.args), fail(c.error)) << c.cmd;
  EXPECT_EQ(settings::get_settings(t.app()), settings::get_default_settings());

  // After the refusals, a small valid list is still accepted. It reads back exactly as sent, so an
  // omitted noLeadingSpace is not filled in.
  json macros = json::array({json{{"id", "m1"}, {"trigger", "sig"}, {"replacement", "Dr. A"}, {"enabled", true}}});
  ASSERT_EQ(t.invoke("update_dictation_macros", {{"macros", macros}}), Result<json>(nullptr));
  EXPECT_EQ((*t.invoke("get_settings"))["dictation_macros"], macros);
}

}  // namespace
}  // namespace corvale::shortcut
