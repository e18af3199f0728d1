/*
 * Checks the settings record on its own, and then the record as kept in a store. The record tests
 * turn an AppSettings into its two JSON forms, a reply in table order and a stored form with
 * sorted keys, and read JSON back strictly or leniently. The store tests use a fresh folder, an
 * in-memory store and a fixed clock, so the side files have predictable names. They tell plain
 * reads, which write nothing, from the start-up load, which repairs, pins and writes back. The
 * last tests cover the value checks and ranges of single settings.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "support/memory_settings_store.h"
#include "util/fs.h"

namespace corvale::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The key list is a contract with the pages and the stored file: pinned here, once, as written.
const std::vector<std::string> kTableOrder = {"bindings",
                                              "push_to_talk",
                                              "audio_feedback",
                                              "start_hidden",
                                              "ai_scribe_enabled",
                                              "ai_scribe_default_template",
                                              "selected_model",
                                              "always_on_microphone",
                                              "selected_microphone",
                                              "selected_output_device",
                                              "system_audio_enabled",
                                              "translate_to_english",
                                              "selected_language",
                                              "overlay_position",
                                              "overlay_visibility",
                                              "overlay_location",
                                              "debug_mode",
                                              "custom_words",
                                              "dictation_macros",
                                              "dictation_mode",
                                              "medical_specialty",
                                              "model_unload_timeout",
                                              "word_correction_threshold",
                                              "streaming_mode_enabled",
                                              "streaming_chunk_size_ms",
                                              "streaming_overlap_ms",
                                              "streaming_confidence_threshold",
                                              "streaming_paste_delay_ms",
                                              "streaming_quality_preset",
                                              "background_processing_enabled",
                                              "privacy_mode_enabled",
                                              "privacy_model_filename",
                                              "rich_text_enabled",
                                              "compatibility_paste_enabled"};

// Holds just the three keys a strict reading demands. Their values equal the defaults, so the
// record read from it can be compared with get_default_settings() as a whole.
json minimal_record() {
  return json{{"bindings", to_store_json(get_default_settings())["bindings"]},
              {"push_to_talk", false},
              {"audio_feedback", false}};
}

// A record far from the defaults in every key, so that a dropped or swapped field shows.
AppSettings unusual_record() {
  // always_on_microphone is not changed below: get_settings gives false even for a stored true, so
  // a record with the switch on would not compare equal after a trip through the store.
  AppSettings s = get_default_settings();
  // The five texts all differ, so swapping any two of them would show.
  s.bindings["workspace"] = {"workspace", "Workspace", "Dictates into the workspace.", "ctrl+w", "ctrl+shift+w"};
  s.push_to_talk = true;
  s.audio_feedback = true;
  s.start_hidden = true;
  s.ai_scribe_enabled = false;
  s.ai_scribe_default_template = "H&P";
  s.selected_model = "parakeet-tdt";
  // The quotes must be escaped in the JSON text and come back unescaped.
  s.selected_microphone = "USB Mic \"Pro\"";
  s.selected_output_device = "Speakers";
  s.system_audio_enabled = true;
  s.translate_to_english = true;
  s.selected_language = "de";
  s.overlay_position = OverlayPosition::Top;
  s.overlay_visibility = OverlayVisibility::RecordingOnly;
  // Both ends of int32_t; one step further out is refused by the strict reader.
  s.overlay_location = OverlayLocation{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  s.debug_mode = true;
  s.custom_words = {"metoprolol", "Dr. Åberg"};
  // One macro leaves noLeadingSpace unset and the other sets it to false, because the two states
  // must stay apart when written and read.
  s.dictation_macros = {{"custom-1", "sign off", "Regards,\nDr. A", false, std::nullopt},
                        {"custom-2", "dash", "-", true, false}};
  // Capitals on purpose: reading and writing keep the text as it is, and normalize_dictation_mode
  // is a separate step.
  s.dictation_mode = "VERBATIM";
  s.medical_specialty = "cardiology";
  s.model_unload_timeout = ModelUnloadTimeout::Sec5;
  // The sum is 0.30000000000000004 as a double, so a writer that rounds to fewer digits would
  // change it to 0.3 and fail the comparison.
  s.word_correction_threshold = 0.1 + 0.2;
  s.streaming_mode_enabled = true;
  // This value is above the int64_t range and has no exact double, so it survives only if it stays
  // an unsigned integer throughout.
  s.streaming_chunk_size_ms = std::numeric_limits<uint64_t>::max();
  s.streaming_overlap_ms = 0;
  s.streaming_confidence_threshold = 0.3f;
  s.streaming_paste_delay_ms = 7;
  s.streaming_quality_preset = "fast";
  s.background_processing_enabled = false;
  s.privacy_mode_enabled = true;
  s.privacy_model_filename = "model.gguf";
  s.rich_text_enabled = false;
  s.compatibility_paste_enabled = true;
  return s;
}

// ordered_json keeps the order of insertion, so this gives the keys as they stand in the text.
// With plain json they would come back sorted and the order check would mean nothing.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TEST(SettingsRecord, DefaultReplyListsTheKeysInTableOrder) {
  EXPECT_EQ(std::vector<std::string>(record_keys().begin(), record_keys().end()), kTableOrder);
  auto reply = to_reply_json(get_default_settings());
  EXPECT_EQ(keys_of(reply), kTableOrder);
  // An unset optional at the top level is written as null, so the key list stays complete. The
  // noLeadingSpace flag of a macro is treated differently and left out when unset.
  EXPECT_TRUE(reply["selected_microphone"].is_null());
  EXPECT_TRUE(reply["selected_output_device"].is_null());
  EXPECT_TRUE(reply["overlay_location"].is_null());
  EXPECT_EQ(reply["custom_words"], ordered_json::array());
  ASSERT_EQ(reply["bindings"].size(), 1u);
  // Comparing the dumped text checks the order of the inner keys too, which comparing two plain
  // objects would not.
  EXPECT_EQ(reply["bindings"]["transcribe"].dump(),
            R"({"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.",)"
            R"("default_binding":"option+space","current_binding":"option+space"})");
  ASSERT_EQ(reply["dictation_macros"].size(), 10u);
  EXPECT_EQ(reply["dictation_macros"][2].dump(),
            R"({"id":"builtin-bullet-point","trigger":"bullet point","replacement":"\n• ","enabled":true,)"
            R"("noLeadingSpace":true})");
  EXPECT_FALSE(reply["dictation_macros"][8]["enabled"].get<bool>());

  // The threshold is a float and is written with the shortest digits that give the same float,
  // hence 0.7 and not the longer digits of its double value.
  std::string text = to_json_text(get_default_settings());
  EXPECT_NE(text.find(R"("streaming_confidence_threshold":0.7,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("word_correction_threshold":0.18,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("streaming_chunk_size_ms":2000,)"), std::string::npos) << text;
}

// Here the float is widened to a double before it is written, and 0.7f as a double prints as
// 0.699999988079071. The sorting goes down into the bindings and macros, as the last two checks
// show.
TEST(SettingsRecord, StoredFormSortsEveryObjectAndKeepsTheF64OfTheThreshold) {
  std::string text = to_store_json(get_default_settings()).dump();
  EXPECT_NE(text.find(R"("streaming_confidence_threshold":0.699999988079071,)"), std::string::npos) << text;
  EXPECT_LT(text.find("\"ai_scribe_default_template\""), text.find("\"always_on_microphone\""));
  EXPECT_LT(text.find("\"always_on_microphone\""), text.find("\"audio_feedback\""));
  EXPECT_NE(text.find(R"({"current_binding":"option+space","default_binding":"option+space",)"
                      R"("description":"Converts your speech into text.","id":"transcribe","name":"Transcribe"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"enabled":true,"id":"builtin-new-line","noLeadingSpace":true,)"
                      R"("replacement":"\n","trigger":"new line"})"),
            std::string::npos);
}

TEST(SettingsRecord, BothFormsReadBackToTheSameRecord) {
  // Small, large and signed values, so that exponents are written and read as well: 1e-7f is far
  // below the usual digits and 3.4e38f is close to the largest float.
  for (float threshold : {0.7f, 0.3f, 1e-7f, 3.4e38f, -0.0f, 1.0f}) {
    AppSettings s = unusual_record();
    s.streaming_confidence_threshold = threshold;
    // Dumping and parsing again sends the numbers through real text. The two texts differ,
    // 0.699999988079071 against 0.7, but both must narrow to the same float.
    auto from_store = settings_from_json(json::parse(to_store_json(s).dump()));
    auto from_reply = settings_from_json(json::parse(to_json_text(s)));
    ASSERT_TRUE(from_store) << from_store.error().message;
    ASSERT_TRUE(from_reply) << from_reply.error().message;
    EXPECT_EQ(*from_store, s) << threshold;
    EXPECT_EQ(*from_reply, s) << threshold;
  }
}

TEST(SettingsRecord, MissingKeysTakeDefaultsButTheThreeRequiredOnesDoNot) {
  auto r = settings_from_json(minimal_record());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, get_default_settings());

  // Each pass removes one key from an otherwise full record, so a refusal can come from that key
  // alone.
  for (const char* key : {"bindings", "push_to_talk", "audio_feedback"}) {
    json full = to_store_json(get_default_settings());
    full.erase(key);
    EXPECT_FALSE(settings_from_json(full)) << key;
  }
  // A record must be an object or an array; a bare text or null is refused, not read as a record
  // with everything left out.
  EXPECT_FALSE(settings_from_json(json("settings")));
  EXPECT_FALSE(settings_from_json(json(nullptr)));
}

// Each case is a key and the JSON text to put there. Text is used so that the parser picks the
// number type: 2e3 becomes a floating value and is refused although it equals 2000, and
// 18446744073709551616 is 2^64, one more than uint64_t holds. 1e39 is a fine double but above the
// float limit of about 3.4e38.
TEST(SettingsRecord, AnyIllTypedValueMakesTheRecordUnreadable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"push_to_talk", R"("true")"},
      {"push_to_talk", "null"},
      {"start_hidden", "1"},
      {"selected_model", "null"},
      {"selected_language", "7"},
      {"selected_microphone", "false"},
      {"streaming_chunk_size_ms", "2000.0"},
      {"streaming_chunk_size_ms", "2e3"},
      {"streaming_overlap_ms", "-1"},
      {"streaming_paste_delay_ms", "18446744073709551616"},
      {"overlay_location", "[5]"},
      {"overlay_location", "[1, 2, 3]"},
      {"overlay_location", "[2147483648, 0]"},
      {"overlay_location", "[0, -2147483649]"},
      {"overlay_location", "[1.5, 2]"},
      {"model_unload_timeout", R"("min3")"},
      {"overlay_position", R"("BOTTOM")"},
      {"overlay_visibility", R"("Always")"},
      {"word_correction_threshold", R"("0.2")"},
      {"streaming_confidence_threshold", "1e39"},
      {"custom_words", R"(["a", 1])"},
      {"custom_words", R"("a")"},
      {"dictation_macros", R"([{"id":"x","trigger":"t","replacement":"r"}])"},
      {"dictation_macros", R"([{"id":"x","trigger":"t","replacement":"r","enabled":"yes"}])"},
      {"dictation_macros", R"([{"id":"x","trigger":"t","replacement":"r","enabled":true},)"
                           R"({"id":"y","trigger":"t","replacement":"Mrs SECRET","enabled":"Mrs SECRET"}])"},
      {"dictation_macros", R"("Mrs SECRET")"},
      {"custom_words", R"(["a", {"w": "Mrs SECRET"}])"},
      {"dictation_macros", R"([{"id":"x","trigger":"t","replacement":"r","enabled":true,"noLeadingSpace":0}])"},
      {"dictation_macros", R"([["x","t","r"]])"},
      {"dictation_macros", R"([["x","t","r",true,null,1]])"},
      {"bindings", R"({"transcribe": {"id":"transcribe","name":"T","description":"d","default_binding":"a"}})"},
      {"bindings", R"({"transcribe": {"id":"transcribe","name":"T","description":"d","default_binding":"a",)"
                   R"("current_binding":null}})"},
      {"bindings", R"([])"},
  };
  for (const auto& [key, value] : cases) {
    // A fresh sound record for each case, so a refusal is due to the one replaced value.
    json record = to_store_json(get_default_settings());
    record[key] = json::parse(value);
    auto r = settings_from_json(record);
    EXPECT_FALSE(r) << key << " = " << value;
    if (!r) {
      // The message reaches the log: it names the key, never the user's text.
      EXPECT_NE(r.error().message.find(key), std::string::npos) << r.error().message;
      // Some cases carry SECRET where a clinician's own text could stand. An error that quoted the
      // offending value would fail here.
      EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    }
  }
}

// The counterpart of the refusals above: unusual input that the strict reader must still take,
// such as unknown keys, whole numbers for a double and macros in array form.
TEST(SettingsRecord, AcceptedForms) {
  json record = minimal_record();
  record["selected_microphone"] = nullptr;
  record["overlay_location"] = json::parse("[-40, 1200]");
  // An integer is taken for a floating setting, though 2000.0 is refused for an integer one.
  record["word_correction_threshold"] = 1;
  record["streaming_overlap_ms"] = 300;  // a signed integer, as code (not the parser) makes it
  // 2^64 - 1, the largest value accepted as an unsigned integer; one more is among the refused
  // cases.
  record["streaming_chunk_size_ms"] = json::parse("18446744073709551615");
  record["some_future_key"] = "kept nowhere";
  // The map key is what a binding is found by. The id inside may differ from it and is kept as it
  // stands, and the extra field is ignored.
  record["bindings"]["other"] = {{"id", "not-other"},       {"name", "N"},
                                 {"description", "D"},      {"default_binding", "f5"},
                                 {"current_binding", "f6"}, {"extra", 1}};
  // A macro may be an object or an array holding id, trigger, replacement, enabled and
  // noLeadingSpace in that order. The array needs the first four values and may carry the fifth;
  // three or six are refused.
  record["dictation_macros"] = json::parse(R"([
      {"id":"a","trigger":"t","replacement":"r","enabled":true,"noLeadingSpace":null,"extra":1},
      ["b","t","r",false],
      ["c","t","r",true,false]])");
  auto r = settings_from_json(record);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->selected_microphone);
  EXPECT_EQ(r->overlay_location, (OverlayLocation{-40, 1200}));
  EXPECT_EQ(r->word_correction_threshold, 1.0);
  EXPECT_EQ(r->streaming_overlap_ms, 300u);
  EXPECT_EQ(r->streaming_chunk_size_ms, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r->bindings.at("other").id, "not-other");
  ASSERT_EQ(r->dictation_macros.size(), 3u);
  // An explicit null reads the same as an absent flag, while false stays a value of its own.
  EXPECT_EQ(r->dictation_macros[0].noLeadingSpace, std::nullopt);
  EXPECT_EQ(r->dictation_macros[1], (DictationMacro{"b", "t", "r", false, std::nullopt}));
  EXPECT_EQ(r->dictation_macros[2].noLeadingSpace, false);
  // An unset flag is left out when written, never written as null.
  EXPECT_FALSE(to_reply_json(*r)["dictation_macros"][0].contains("noLeadingSpace"));
  EXPECT_FALSE(to_store_json(*r)["dictation_macros"][1].contains("noLeadingSpace"));
}

// An array is matched to the keys in table order, so the fourth value here is start_hidden. Keys
// past the end of the array take their defaults, which is why moving a key in the table changes
// what such a record means.
TEST(SettingsRecord, ArrayFormIsReadByPosition) {
  json bindings = to_store_json(get_default_settings())["bindings"];
  auto r = settings_from_json(json::array({bindings, true, false, true}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->push_to_talk);
  EXPECT_TRUE(r->start_hidden);
  EXPECT_EQ(r->selected_language, "auto");

  // Two values end before audio_feedback, the third key, which is required in this form too.
  EXPECT_FALSE(settings_from_json(json::array({bindings, true})));
  EXPECT_FALSE(settings_from_json(json::array({bindings, "yes", false})));
  json too_long = json::array();
  // One value for each key is the longest array accepted; a single value more makes the record
  // unreadable.
  for (const auto key : record_keys()) too_long.push_back(to_store_json(get_default_settings())[key]);
  EXPECT_TRUE(settings_from_json(too_long));
  too_long.push_back(true);
  EXPECT_FALSE(settings_from_json(too_long));
}

// White space is trimmed at both ends, Unicode spaces such as U+00A0 and U+3000 included, and case
// is ignored. What remains must be exactly "verbatim" or "raw"; all other input, empty or
// malformed UTF-8 too, becomes "smart". Spaces inside the text are kept, so "r aw" does not match.
TEST(SettingsRecord, NormalizeDictationMode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  VERBATIM  ", "verbatim"},
      {"Raw", "raw"},
      {"  RAW ", "raw"},
      {"\u00A0raw\u3000\t\n", "raw"},
      {"", "smart"},
      {"   ", "smart"},
      {"raw.", "smart"},
      {"r aw", "smart"},
      {"smart", "smart"},
      {"verbose", "smart"},
      {"\xC3\x9F raw", "smart"},
      {"\xFFraw", "smart"},
      {"raw\xC0\xA0", "smart"},  // an overlong space is no space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_dictation_mode(in), out) << in;
}

TEST(SettingsRecord, NormalizeStreamingSettings) {
  AppSettings s = get_default_settings();
  // The result tells whether a value had to change, so a record already at the defaults gives
  // false.
  EXPECT_FALSE(normalize_streaming_settings(s));

  // Applies one edit to the defaults, normalises, and expects the whole record back at its
  // defaults apart from streaming_mode_enabled. It passes on the result, so each line below checks
  // both the repair and the report of it.
  auto changed = [](auto edit) {
    AppSettings s = get_default_settings();
    edit(s);
    bool r = normalize_streaming_settings(s);
    AppSettings pinned = get_default_settings();
    // The mode switch is the user's choice and is not pinned, so its value is carried over into
    // the expected record.
    pinned.streaming_mode_enabled = s.streaming_mode_enabled;
    EXPECT_EQ(s, pinned);
    return r;
  };
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_chunk_size_ms = 3000; }));
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_overlap_ms = 0; }));
  // NaN is unequal to itself, so if it were left in place the comparison of the records in the
  // helper would fail.
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_confidence_threshold = std::nanf(""); }));
  // This is about 1.2e-7 away from 0.7f, so the comparison with the pinned value has no tolerance.
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_confidence_threshold = 0.7000001f; }));
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_paste_delay_ms = 0; }));
  EXPECT_TRUE(changed([](AppSettings& s) { s.streaming_quality_preset = "Balanced"; }));
  // Switching the mode alone is not a change to repair, so start-up does not count it as a reason
  // to write.
  EXPECT_FALSE(changed([](AppSettings& s) { s.streaming_mode_enabled = true; }));
}

// ---------------------------------------------------------------- the store

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The folder is named after the running test, so tests don't see each other's side files. It is
  // emptied first because a run that was cut off would have left its files behind, and the tests
  // count what is there.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("corvale-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The path tells where side files go and how their names begin. The store itself keeps its
    // data in memory, so writing to it adds no file to the folder.
    store = std::make_unique<testing::MemorySettingsStore>(dir / "settings_store.json");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Directory order is unspecified, so the paths are sorted to give the same order on each run.
  std::vector<fs::path> side_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  std::unique_ptr<testing::MemorySettingsStore> store;
  // 2025-03-04 05:06:07 UTC, which appears in the file names as 20250304T050607Z. The tests leave
  // the clock where it is, so two copies made in one test ask for the same name.
  util::ManualClock clock{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5} +
                          std::chrono::minutes{6} + std::chrono::seconds{7}};
};

// A read of an empty store answers with the defaults but leaves the store empty; it is the
// start-up load that puts the record there.
TEST_F(SettingsStoreTest, FirstLaunchStoresTheDefaultsOnlyAtStartUp) {
  EXPECT_EQ(get_settings(*store), get_default_settings());
  EXPECT_FALSE(store->raw("settings"));
  EXPECT_FALSE(is_autostart_cleanup_completed(*store));

  EXPECT_EQ(load_or_create_app_settings(*store, clock), get_default_settings());
  ASSERT_TRUE(mark_autostart_cleanup_completed(*store));
  EXPECT_TRUE(is_autostart_cleanup_completed(*store));

  std::string file = store->file_text();
  EXPECT_NE(file.find("\"autostart_cleanup_v1\": true"), std::string::npos) << file;
  // The two forms side by side: the store keeps the widened double, and the reply made from the
  // same record says 0.7.
  EXPECT_NE(file.find("\"streaming_confidence_threshold\": 0.699999988079071"), std::string::npos) << file;
  EXPECT_NE(to_json_text(get_settings(*store)).find("\"streaming_confidence_threshold\":0.7,"), std::string::npos);
  EXPECT_TRUE(side_files().empty());
}

// One ill-typed value costs only itself; the old record is kept aside, whole, and the start says
// once what was reset and where the copy is.
TEST_F(SettingsStoreTest, ARecordNeedingRepairIsCopiedAsideAndKeepsEveryReadableValue) {
  json old = to_store_json(unusual_record());
  // Two kinds of damage at once: a required key that is absent and a value of the wrong type.
  // Either would make the strict reader refuse the whole record.
  old.erase("push_to_talk");
  old["medical_specialty"] = 7;
  store->put("settings", old);

  AppSettings expected = unusual_record();
  expected.push_to_talk = false;
  expected.medical_specialty = "general";
  (void)clamp_numeric_settings(expected);  // a reading brings the unusual numbers into range
  EXPECT_EQ(get_settings(*store), expected);
  EXPECT_EQ(store->raw("settings"), old);  // reading never repairs

  std::optional<std::string> notice;
  AppSettings loaded = load_or_create_app_settings(*store, clock, &notice);
  // Start-up goes one step beyond a plain read: it also pins the streaming values, so the loaded
  // record is the read one after normalize_streaming_settings.
  AppSettings pinned = expected;
  normalize_streaming_settings(pinned);
  EXPECT_EQ(loaded, pinned);
  // What is returned and what is stored must agree, or the next read would differ from what this
  // start used.
  EXPECT_EQ(store->raw("settings"), to_store_json(pinned));

  auto files = side_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "settings_store.unreadable-20250304T050607Z.json");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The copy holds the user's own words and macros, so access is limited to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto copy = util::read_file(files[0]);
  ASSERT_TRUE(copy);
  // The copy is compared with the record as it was before the repair, with the wrong type and the
  // absent key still in it.
  EXPECT_EQ(json::parse(*copy), old);
  // The notice lists the reset settings in words a user knows, not as JSON keys, and gives the
  // full path of the copy.
  EXPECT_EQ(notice, "Corvale couldn’t read some of your settings, so these were reset to their defaults: push to talk "
                    "and the medical specialty. Everything else was kept. Your old settings file is kept at " +
                        files[0].string() + ".");

  // A record that was already sound says nothing and copies nothing.
  notice.reset();
  load_or_create_app_settings(*store, clock, &notice);
  EXPECT_FALSE(notice);
  EXPECT_EQ(side_files().size(), 1u);

  // No record at all in the same second: the defaults, a second copy beside the first.
  store->put("settings", json("not a record"));
  load_or_create_app_settings(*store, clock, &notice);
  ASSERT_EQ(side_files().size(), 2u);
  // The first copy must not be overwritten, so the second gets the suffix -2. Both are named in
  // full here because '-' sorts before '.', which puts the second copy first in side_files().
  EXPECT_EQ(json::parse(*util::read_file(dir / "settings_store.unreadable-20250304T050607Z.json")), old);
  EXPECT_EQ(json::parse(*util::read_file(dir / "settings_store.unreadable-20250304T050607Z-2.json")),
            json("not a record"));
  EXPECT_EQ(store->raw("settings"), to_store_json(get_default_settings()));
  EXPECT_NE(notice->find("every setting was reset to its default"), std::string::npos) << *notice;
}

// Each case spoils one place in a sound record and states what may differ afterwards. Single bad
// words and macros are dropped and counted, while a value that can't be read as a whole is reset
// and its key listed.
TEST(SettingsRecord, LenientReadingDropsOnlyWhatCannotBeRead) {
  const json good_macro = {{"id", "custom-1"}, {"trigger", "dash"}, {"replacement", "-"}, {"enabled", true}};
  json base = to_store_json(get_default_settings());
  base["custom_words"] = json::array({"metoprolol", "Åberg"});
  base["dictation_macros"] = json::array({good_macro});
  // Not the default shortcut, so the case that resets this binding gives a visible difference.
  base["bindings"]["transcribe"]["current_binding"] = "ctrl+shift+d";
  const struct {
    const char* what;
    // Damages a copy of the sound record, in JSON, as a hand edit or a broken file could.
    std::function<void(json&)> spoil;
    std::function<void(AppSettings&)> expect;  // the change from the sound record
    // The expected reset keys, in order. A single binding is listed as bindings/ and its name, so
    // one bad shortcut doesn't count against the others.
    std::vector<std::string> reset;
    // How many list entries are dropped. A dropped entry adds nothing to the reset keys, because
    // the rest of its list is kept.
    size_t words, macros;
  } cases[] = {
      {"a macro whose trigger is a number",
       [](json& j) { j["dictation_macros"].push_back({{"id", "m2"}, {"trigger", 42}, {"replacement", "x"}, {"enabled", true}}); },
       [](AppSettings&) {}, {}, 0, 1},
      {"a word that is no text", [](json& j) { j["custom_words"].insert(j["custom_words"].begin(), 5); },
       [](AppSettings&) {}, {}, 1, 0},
      {"macros that are no list", [](json& j) { j["dictation_macros"] = "none"; },
       [](AppSettings& s) { s.dictation_macros = audio_toolkit::dictation_format::default_dictation_macros(); }, {"dictation_macros"}, 0, 0},
      {"a broken recording shortcut", [](json& j) { j["bindings"]["transcribe"]["current_binding"] = 1; },
       [](AppSettings& s) { s.bindings["transcribe"] = default_transcribe_binding(); }, {"bindings/transcribe"}, 0, 0},
      {"another broken shortcut", [](json& j) { j["bindings"]["other"] = "ctrl+o"; }, [](AppSettings&) {},
       {"bindings/other"}, 0, 0},
      {"a missing required key", [](json& j) { j.erase("audio_feedback"); }, [](AppSettings&) {}, {"audio_feedback"}, 0, 0},
      {"an enumeration in capitals", [](json& j) { j["overlay_position"] = "BOTTOM"; }, [](AppSettings&) {},
       {"overlay_position"}, 0, 0},
      {"an unknown key", [](json& j) { j["hand_added"] = {1, 2}; }, [](AppSettings&) {}, {}, 0, 0},
  };
  // The sound record is read strictly, so the lenient result is measured against the strict
  // reader's and not against itself.
  auto sound = settings_from_json(base);
  ASSERT_TRUE(sound) << sound.error().message;
  for (const auto& c : cases) {
    json spoiled = base;
    c.spoil(spoiled);
    auto [got, repair] = settings_from_json_lenient(spoiled);
    AppSettings want = *sound;
    c.expect(want);
    // The recording shortcut goes back to its default when broken, as there must be one; any other
    // broken binding is left out, so that case expects no change from the sound record.
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(repair.reset_keys, c.reset) << c.what;
    EXPECT_EQ(repair.dropped_words, c.words) << c.what;
    EXPECT_EQ(repair.dropped_macros, c.macros) << c.what;
    EXPECT_FALSE(repair.unreadable) << c.what;
  }
  // With no object to pick values from, unreadable is set and the record is the defaults
  // throughout.
  for (const json& none : {json("settings"), json(nullptr), json(3)}) {
    auto [got, repair] = settings_from_json_lenient(none);
    EXPECT_EQ(got, get_default_settings());
    EXPECT_TRUE(repair.unreadable);
  }
}

// A record from before the cap, or edited by hand, loads with the first 5,000 words the command
// would take; the rest is kept beside the store, and the record written back, so it is said once.
TEST_F(SettingsStoreTest, CustomWordsPastTheCapAreSetAsideOnceAndNumbersClamped) {
  // Must exist before the load, as the warnings are counted from it below.
  testing::LogCapture logs("corvale::settings::settings", spdlog::level::warn);
  AppSettings record = get_default_settings();
  for (int i = 0; i < 5002; ++i) record.custom_words.push_back(fmt::format("word{}", i));
  // 5,002 numbered words and one of 300 letters make 5,003. The long one is refused and uses up no
  // place under the cap, so word0 to word4999 are kept and three words are set aside.
  record.custom_words.insert(record.custom_words.begin() + 3, std::string(300, 'a'));
  record.word_correction_threshold = -1e308;
  store->put("settings", to_store_json(record));

  const AppSettings loaded = load_or_create_app_settings(*store, clock);
  ASSERT_EQ(loaded.custom_words.size(), 5000u);
  // The long word stood at index 3; with it gone, word3 is back in that place.
  EXPECT_EQ(loaded.custom_words[3], "word3");
  EXPECT_EQ(loaded.custom_words.back(), "word4999");
  EXPECT_EQ(loaded.word_correction_threshold, 0.0);
  EXPECT_EQ(get_settings(*store), loaded);  // written back
  auto files = side_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "settings_store.custom-words-20250304T050607Z.json");
  // The words set aside keep the order they had in the record, the long one first.
  EXPECT_EQ(json::parse(*util::read_file(files[0])), json({std::string(300, 'a'), "word5000", "word5001"}));
  auto said = [&] {
    return std::ranges::count_if(logs.at(spdlog::level::warn),
                                 [](const std::string& t) { return t.find("were set aside in") != std::string::npos; });
  };
  EXPECT_EQ(said(), 1);

  // The record written back is within the cap, so a second start finds nothing to set aside and
  // makes neither a file nor a warning.
  EXPECT_EQ(load_or_create_app_settings(*store, clock), loaded);
  EXPECT_EQ(side_files().size(), 1u);
  EXPECT_EQ(said(), 1);
}

TEST_F(SettingsStoreTest, UnreadableRecordStaysWhenNoCopyCanBeMade) {
  // The parent of this path, a-file, is made a regular file on the next line. Nothing can be
  // created beneath it, so making the copy fails whatever rights the test runs with.
  testing::MemorySettingsStore blocked(dir / "a-file" / "settings_store.json");
  ASSERT_TRUE(util::write_file_atomic(dir / "a-file", "x"));
  blocked.put("settings", json{{"push_to_talk", "yes"}});
  std::optional<std::string> notice;
  // The program still gets a usable record to run with, although the store keeps the damaged one.
  EXPECT_EQ(load_or_create_app_settings(blocked, clock, &notice), get_default_settings());
  EXPECT_EQ(blocked.raw("settings"), (json{{"push_to_talk", "yes"}}));
  // Writing the defaults now would destroy the one existing copy of the user's record, so the
  // store must not be touched. With nothing reset in it, no notice is given either.
  EXPECT_EQ(blocked.writes(), 0);
  EXPECT_FALSE(notice);
}

TEST_F(SettingsStoreTest, StartUpPinsStreamingAndClearsTheMicrophoneSwitch) {
  AppSettings s = unusual_record();
  s.streaming_mode_enabled = false;
  json stored = to_store_json(s);
  // Set in the JSON directly, because write_settings stores false for this key whatever the record
  // says.
  stored["always_on_microphone"] = true;
  stored["dictation_mode"] = "VERBATIM";
  store->put("settings", stored);

  AppSettings got = get_settings(*store);
  // The stored chunk size is the uint64_t maximum. A plain read clamps it to 30000, the top of its
  // range, and the start-up load then pins it to 2000.
  EXPECT_EQ(got.streaming_chunk_size_ms, 30000u);  // brought into its range as read
  EXPECT_EQ(store->raw("settings"), stored);       // which writes nothing
  EXPECT_FALSE(got.always_on_microphone);
  EXPECT_EQ(got.dictation_mode, "VERBATIM");

  AppSettings loaded = load_or_create_app_settings(*store, clock);
  EXPECT_EQ(loaded.streaming_chunk_size_ms, 2000u);
  EXPECT_EQ(loaded.streaming_quality_preset, "balanced");
  EXPECT_FALSE(loaded.streaming_mode_enabled);
  // Settings outside the pinned group come through unchanged.
  EXPECT_EQ(loaded.custom_words, s.custom_words);
  EXPECT_EQ(store->raw("settings"), to_store_json(loaded));
  // Pinning the values and clearing the switch share a single write. put() is not counted by
  // writes(), so the number shows what the load did.
  EXPECT_EQ(store->writes(), 1);

  // Already normal (only the microphone switch on): one write; then none.
  json mic_only = to_store_json(get_default_settings());
  mic_only["always_on_microphone"] = true;
  store->put("settings", mic_only);
  load_or_create_app_settings(*store, clock);
  EXPECT_EQ((*store->raw("settings"))["always_on_microphone"], false);
  EXPECT_EQ(store->writes(), 2);
  load_or_create_app_settings(*store, clock);
  // Loading a settled record writes nothing, so the count stays at two.
  EXPECT_EQ(store->writes(), 2);
}

// A read leaves unknown keys in the store, but a write builds the object anew from AppSettings,
// which has no place for them, so they are gone after the first write.
TEST_F(SettingsStoreTest, WritesReplaceTheWholeObject) {
  json stored = to_store_json(get_default_settings());
  stored["hand_added"] = 1;
  store->put("settings", stored);
  get_settings(*store);
  EXPECT_TRUE(store->raw("settings")->contains("hand_added"));

  AppSettings s = get_settings(*store);
  s.always_on_microphone = true;
  write_settings(*store, s);
  EXPECT_FALSE(store->raw("settings")->contains("hand_added"));
  // The record asked for true; the write stores false all the same.
  EXPECT_EQ((*store->raw("settings"))["always_on_microphone"], false);
}

// The store is empty here, so the lookup runs on the default bindings. Case counts, and an unknown
// name gives no value instead of falling back to the recording shortcut.
TEST_F(SettingsStoreTest, StoredBindingLookupIsExact) {
  EXPECT_EQ(get_stored_binding(*store, "transcribe"), default_transcribe_binding());
  EXPECT_FALSE(get_stored_binding(*store, "Transcribe"));
  EXPECT_FALSE(get_stored_binding(*store, "workspace"));
  EXPECT_EQ(get_bindings(*store).size(), 1u);
}

// The text "true" is not the boolean, so the clean-up counts as not done. Marking it replaces
// whatever stood there with a real true.
TEST_F(SettingsStoreTest, AutostartMarkerReadsOnlyATrueBoolean) {
  store->put("autostart_cleanup_v1", "true");
  EXPECT_FALSE(is_autostart_cleanup_completed(*store));
  store->put("autostart_cleanup_v1", false);
  EXPECT_FALSE(is_autostart_cleanup_completed(*store));
  ASSERT_TRUE(mark_autostart_cleanup_completed(*store));
  EXPECT_EQ(store->raw("autostart_cleanup_v1"), json(true));
}

// Reads fall back to the defaults, since callers need a record in any case, while opening and
// marking report the failure. open_store puts its own words before the store's message; the marker
// passes the message on as it is.
TEST_F(SettingsStoreTest, AStoreThatCannotOpen) {
  store->fail_with("no application data folder");
  auto opened = open_store(*store);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Failed to initialize store: no application data folder");
  EXPECT_EQ(get_settings(*store), get_default_settings());
  EXPECT_FALSE(is_autostart_cleanup_completed(*store));
  auto marked = mark_autostart_cleanup_completed(*store);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message, "no application data folder");
  write_settings(*store, get_default_settings());  // logged, not thrown
}

// An update reads, changes and writes. If two threads could mix those steps, one would write over
// the other's word and the total would fall short of 8 * 40 = 320, which is well under the cap on
// custom words.
TEST_F(SettingsStoreTest, UpdatesFromManyThreadsAreAllKept) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(update_settings(*store, [&](AppSettings& s) -> Result<> {
          s.custom_words.push_back(fmt::format("w{}-{}", t, i));
          return {};
        }));
    });
  // All threads must be done before the count, and before the store they use by reference goes
  // away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(get_settings(*store).custom_words.size(), size_t{kThreads * kEach});
}

TEST_F(SettingsStoreTest, AFailedUpdateWritesNothing) {
  // The edit sets debug_mode before it fails, so this also shows that a half-made change never
  // reaches the store.
  auto r = update_settings(*store, [](AppSettings& s) -> Result<> {
    s.debug_mode = true;
    return fail("Unknown medical specialty");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown medical specialty");
  EXPECT_EQ(store->writes(), 0);

  auto ok = update_settings(*store, [](AppSettings& s) -> Result<> {
    s.always_on_microphone = true;
    s.debug_mode = true;
    return {};
  });
  ASSERT_TRUE(ok);
  // The record handed back is as stored, with the microphone switch already cleared, so a caller
  // can show it without reading again.
  EXPECT_FALSE(ok->always_on_microphone);
  EXPECT_TRUE(get_settings(*store).debug_mode);
}

// ---------------------------------------------------------------- value checks of the commands

TEST(SettingsCommandsHelpers, OverlayPositionAndVisibility) {
  // The names are matched exactly, in lower case. Unknown or empty text falls back to Bottom and
  // is not reported as an error.
  EXPECT_EQ(overlay_position_from_text("top"), OverlayPosition::Top);
  EXPECT_EQ(overlay_position_from_text("none"), OverlayPosition::None);
  EXPECT_EQ(overlay_position_from_text("Top"), OverlayPosition::Bottom);
  EXPECT_EQ(overlay_position_from_text(""), OverlayPosition::Bottom);

  struct Case {
    OverlayPosition before;
    OverlayVisibility v;
    OverlayPosition after;
  };
  // An overlay that is to be shown needs a place, so None becomes Bottom for the two visible
  // settings. Hiding leaves the position alone, and a position already chosen, such as Top, is
  // kept.
  for (auto c : {Case{OverlayPosition::None, OverlayVisibility::Always, OverlayPosition::Bottom},
                 Case{OverlayPosition::None, OverlayVisibility::RecordingOnly, OverlayPosition::Bottom},
                 Case{OverlayPosition::None, OverlayVisibility::Hidden, OverlayPosition::None},
                 Case{OverlayPosition::Top, OverlayVisibility::Always, OverlayPosition::Top}}) {
    AppSettings s;
    s.overlay_position = c.before;
    apply_overlay_visibility(s, c.v);
    EXPECT_EQ(s.overlay_visibility, c.v);
    EXPECT_EQ(s.overlay_position, c.after);
  }
}

// Each numeric setting's range: its ends are taken, a step past them (or a value no JSON holds)
// is refused by name, and a stored record is brought to the nearer end.
TEST(SettingsCommandsHelpers, NumericSettingsKeepTheirRanges) {
  EXPECT_EQ(streaming_confidence_threshold_from_arg(0.7), 0.7f);
  EXPECT_EQ(streaming_confidence_threshold_from_arg(0), 0.0f);
  EXPECT_EQ(streaming_confidence_threshold_from_arg(1), 1.0f);
  EXPECT_EQ(word_correction_threshold_from_arg(0.18), 0.18);
  EXPECT_EQ(streaming_chunk_size_from_arg(250), 250u);
  EXPECT_EQ(streaming_chunk_size_from_arg(30000), 30000u);
  EXPECT_EQ(streaming_paste_delay_from_arg(0), 0u);
  EXPECT_EQ(streaming_paste_delay_from_arg(10000), 10000u);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Turns either outcome into text, so a value taken by mistake shows up as "accepted" in the
  // failure message.
  auto error_of = [](const auto& r) { return r ? std::string("accepted") : r.error().message; };
  // NaN is false in comparisons with both ends, so a check that asks only whether the value is
  // below 0 or above 1 would let it through. 249 and 10001 are the first whole numbers outside
  // their ranges.
  const std::pair<std::string, std::string> refused[] = {
      {error_of(streaming_confidence_threshold_from_arg(1e39)), "The confidence threshold must be between 0 and 1"},
      {error_of(streaming_confidence_threshold_from_arg(nan)), "The confidence threshold must be between 0 and 1"},
      {error_of(streaming_confidence_threshold_from_arg(-0.01)), "The confidence threshold must be between 0 and 1"},
      {error_of(word_correction_threshold_from_arg(-1e308)), "The word correction threshold must be between 0 and 1"},
      {error_of(word_correction_threshold_from_arg(1.0000001)),
       "The word correction threshold must be between 0 and 1"},
      {error_of(word_correction_threshold_from_arg(inf)), "The word correction threshold must be between 0 and 1"},
      {error_of(word_correction_threshold_from_arg(nan)), "The word correction threshold must be between 0 and 1"},
      {error_of(streaming_chunk_size_from_arg(249)), "The streaming chunk size (ms) must be between 250 and 30000"},
      {error_of(streaming_chunk_size_from_arg(std::numeric_limits<uint64_t>::max())),
       "The streaming chunk size (ms) must be between 250 and 30000"},
      {error_of(streaming_paste_delay_from_arg(10001)), "The streaming paste delay (ms) must be between 0 and 10000"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);

  AppSettings s = get_default_settings();
  // As with the streaming values, the result says whether something was changed.
  EXPECT_FALSE(clamp_numeric_settings(s));
  s.word_correction_threshold = -1e308;
  s.streaming_chunk_size_ms = std::numeric_limits<uint64_t>::max();
  s.streaming_overlap_ms = 9000;
  s.streaming_confidence_threshold = 3.0f;
  // 2^40 has 32 zero bits at its low end, so cutting it to 32 bits would give 0, which is in
  // range, and not the expected 10000.
  s.streaming_paste_delay_ms = uint64_t{1} << 40;
  EXPECT_TRUE(clamp_numeric_settings(s));
  EXPECT_EQ(s.word_correction_threshold, 0.0);
  EXPECT_EQ(s.streaming_chunk_size_ms, 30000u);
  // The overlap has a range of its own, with 5000 as its upper end.
  EXPECT_EQ(s.streaming_overlap_ms, 5000u);
  EXPECT_EQ(s.streaming_confidence_threshold, 1.0f);
  EXPECT_EQ(s.streaming_paste_delay_ms, 10000u);
}

// The stored names are lower case and matched exactly, so "Hidden" gives no value. The strict
// reader relies on this to refuse "Always" as a visibility.
TEST(SettingsRecord, EnumerationNames) {
  EXPECT_EQ(to_string(ModelUnloadTimeout::Sec5), "sec5");
  EXPECT_EQ(parse_model_unload_timeout("hour1"), ModelUnloadTimeout::Hour1);
  EXPECT_EQ(parse_overlay_visibility("recording_only"), OverlayVisibility::RecordingOnly);
  EXPECT_FALSE(parse_overlay_visibility("Hidden"));
}

}  // namespace
}  // namespace corvale::settings
