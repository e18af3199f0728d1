/*
 * Checks dictation macros from three sides: the built-in list, the replacement of triggers in
 * finished text, and the JSON in which macros are written and read back. Tables pair inputs with
 * exact outputs, so each row fixes one rule. Custom replacement considers only enabled macros
 * whose id lacks the "builtin-" prefix, which is why the built-in list passes through it without
 * effect. The JSON readers hand back either a value or an error message, so the tests assert which
 * one they hold before they use it.
 */
#include "audio_toolkit/dictation_format/macros.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_toolkit/dictation_format/macro_json.h"

namespace corvale::audio_toolkit::dictation_format {
namespace {

// Fills the macro in field order: id, trigger, replacement, enabled, noLeadingSpace. The result is
// switched on with the spacing flag unset, and the default id has no "builtin-" prefix, so custom
// replacement will consider it.
DictationMacro user(std::string trigger, std::string replacement, std::string id = "user-1") {
  return DictationMacro{std::move(id), std::move(trigger), std::move(replacement), true, std::nullopt};
}

TEST(DictationMacros, DefaultsAreTheTenBuiltInsWithPeriodAndColonOff) {
  const auto macros = default_dictation_macros();
  // Stops the test on a wrong size, because the loop below uses the same index into the ten
  // expected rows.
  ASSERT_EQ(macros.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"new paragraph", "\n\n"},
                                                                     {"new line", "\n"},
                                                                     {"bullet point", "\n\u2022 "},
                                                                     {"full stop", "."},
                                                                     {"question mark", "?"},
                                                                     {"exclamation mark", "!"},
                                                                     {"semicolon", ";"},
                                                                     {"comma", ","},
                                                                     {"period", "."},
                                                                     {"colon", ":"}};
  for (size_t i = 0; i < macros.size(); ++i) {
    SCOPED_TRACE(macros[i].id);
    EXPECT_TRUE(macros[i].id.starts_with("builtin-"));
    EXPECT_EQ(macros[i].trigger, expected[i].first);
    EXPECT_EQ(macros[i].replacement, expected[i].second);
    EXPECT_EQ(macros[i].noLeadingSpace, std::optional<bool>(true));
    // The order of the list matters here: the first eight are on, and indexes 8 and 9, "period"
    // and "colon", are off. "full stop" at index 3 gives the same "." and stays on.
    EXPECT_EQ(macros[i].enabled, i < 8);
  }
}

TEST(DictationMacros, NormalizeTriggerWord) {
  // Stripping works on the ends of the word only, so the hyphen in "e-mail," stays while the comma
  // goes. Accented letters count as strippable: "café" loses its last letter and "ÉCOLE" its
  // first. A word with nothing left gives an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Period.", "period"}, {"(New", "new"}, {"e-mail,", "e-mail"},   {"café", "caf"}, {"...", ""},
      {"ÉCOLE", "cole"},     {"", ""},        {"\"Bullet\"", "bullet"}};
  for (const auto& [word, key] : cases) EXPECT_EQ(normalize_trigger_word(word), key) << word;
}

TEST(DictationMacros, CustomMacrosOnFinishedText) {
  struct Case {
    const char* name;
    std::vector<DictationMacro> macros;
    std::string text;
    std::string expected;
  };
  auto disabled = user("sig", "X");
  disabled.enabled = false;
  // Macros run one after another over the whole text, longest trigger first. With "sig" before "my
  // sig", the text "My sig and sig" would end as "My S and S" instead of "M and S". The same order
  // lets "best regards" become "sig here" and then "S here". Both ends of a trigger need a word
  // boundary, so "etc." followed by a blank does not match: neither the full stop nor the blank is
  // a word character.
  const std::vector<Case> cases = {
      {"built-ins never apply", default_dictation_macros(), "one comma two full stop", "one comma two full stop"},
      {"user id with the builtin prefix is ignored", {user("sig", "X", "builtin-mine")}, "my sig", "my sig"},
      {"blank trigger ignored", {user("   ", "X")}, "a   b", "a   b"},
      {"disabled ignored", {disabled}, "sig", "sig"},
      {"longest trigger first", {user("sig", "S"), user("my sig", "M")}, "My sig and sig", "M and S"},
      {"case-insensitive", {user("sig", "S")}, "SIG Sig sig", "S S S"},
      {"case folds beyond ASCII", {user("café", "C")}, "CAFÉ", "C"},
      {"whole words only", {user("sig", "S")}, "signal sig", "signal S"},
      {"trailing non-word char needs a word char after", {user("etc.", "E")}, "apples etc. pears", "apples etc. pears"},
      {"one blank matches one blank", {user("my sig", "M")}, "my  sig", "my  sig"},
      {"metacharacters are literal", {user("q.d", "daily")}, "qxd q.d", "qxd daily"},
      {"replacement is literal", {user("sig", "$1 \\0")}, "sig", "$1 \\0"},
      {"line breaks kept", {user("sig", "Dr. A")}, "Plan\nsig\nEnd", "Plan\nDr. A\nEnd"},
      {"later shorter trigger sees earlier replacement",
       {user("sig", "S"), user("best regards", "sig here")},
       "best regards",
       "S here"},
      {"empty text", {user("sig", "S")}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_custom_macros_preserving_newlines(c.text, c.macros), c.expected) << c.name;
  }
}

TEST(DictationMacroJson, WritesObjectFormInFieldOrderAndOmitsUnsetFlag) {
  auto m = user("sig", "Dr. A");
  EXPECT_EQ(dictation_macro_to_json(m).dump(),
            R"({"id":"user-1","trigger":"sig","replacement":"Dr. A","enabled":true})");
  // An explicit false is written out while an unset flag leaves the key away, so the two states
  // stay distinct in the JSON.
  m.noLeadingSpace = false;
  EXPECT_EQ(dictation_macro_to_json(m).dump(),
            R"({"id":"user-1","trigger":"sig","replacement":"Dr. A","enabled":true,"noLeadingSpace":false})");

  // The round trip covers both values of enabled and replacements with line breaks and a non-ASCII
  // bullet, which have to survive dumping and parsing unchanged.
  const auto defaults = default_dictation_macros();
  const auto back = parse_dictation_macros(dictation_macros_to_json(defaults).dump());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, defaults);
}

TEST(DictationMacroJson, ReadsBothForms) {
  struct Case {
    std::string json;
    std::optional<bool> no_leading_space;
  };
  // Object fields may come in any order and unknown ones are skipped, even when a nested object
  // repeats a key. The array form goes by position, and its fifth element may be absent. In both
  // forms null means the same as an absent flag.
  const std::vector<Case> cases = {
      {R"({"id":"a","trigger":"t","replacement":"r","enabled":false})", std::nullopt},
      {R"({"id":"a","trigger":"t","replacement":"r","enabled":false,"noLeadingSpace":null})", std::nullopt},
      {R"({"noLeadingSpace":true,"extra":[1,{"id":2,"id":3}],"enabled":false,"replacement":"r","trigger":"t","id":"a"})",
       true},
      {R"(["a","t","r",false])", std::nullopt},
      {R"(["a","t","r",false,null])", std::nullopt},
      {R"(["a","t","r",false,false])", false},
  };
  for (const auto& c : cases) {
    const auto m = parse_dictation_macro(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().message;
    EXPECT_EQ(*m, (DictationMacro{"a", "t", "r", false, c.no_leading_space})) << c.json;
  }
  // A value that is already parsed goes through a separate entry point, which must accept the same
  // object as the text reader.
  const auto from_value = dictation_macro_from_json(nlohmann::json::parse(cases[0].json));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->id, "a");
}

TEST(DictationMacroJson, RefusesWithTheReadersMessages) {
  // A repeated key can be noticed only while the text is being read, since a parsed JSON object
  // holds each key once. For arrays, four elements are enough because the last is optional: three
  // are reported as too short, six as too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a","trigger":"t","replacement":"r"})", "missing field `enabled`"},
      {R"({"trigger":"t","replacement":"r","enabled":true})", "missing field `id`"},
      {R"({"id":"a","id":"b","trigger":"t","replacement":"r","enabled":true})", "duplicate field `id`"},
      {R"({"id":"a","trigger":"t","replacement":"r","enabled":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"id":1,"trigger":"t","replacement":"r","enabled":true})", "invalid type: integer `1`, expected a string"},
      {R"(["a","t","r"])", "invalid length 3, expected struct DictationMacro with 5 elements"},
      {R"(["a","t","r",true,null,1])", "invalid length 6, expected fewer elements in array"},
      {R"(["a","t","r",true,1])", "invalid type: integer `1`, expected a boolean"},
      {R"("sig")", R"(invalid type: string "sig", expected struct DictationMacro)"},
  };
  for (const auto& [json, message] : cases) {
    const auto m = parse_dictation_macro(json);
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_EQ(m.error().message, message) << json;
  }
}

TEST(DictationMacroJson, ListReportsTheFaultOfTheRightElement) {
  const std::string ok = R"({"id":"a","trigger":"t","replacement":"r","enabled":true})";
  // The first two elements are valid, one in each form, so the message has to come from the third,
  // whose trigger appears twice.
  const auto dup = parse_dictation_macros(
      "[" + ok + R"(,["b","t","r",true],{"id":"c","trigger":"t","trigger":"u","replacement":"r","enabled":true}])");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `trigger`");

  // The same object appears twice here and both copies are kept: the list reader does not ask for
  // unique ids.
  const auto fine = parse_dictation_macros("[" + ok + R"(,["b","t","r",true],)" + ok + "]");
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ(fine->size(), 3u);

  const auto not_list = parse_dictation_macros(ok);
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");

  // Truncated input must come back as an error and not as an exception; the wording is left open.
  EXPECT_FALSE(parse_dictation_macros("[{").has_value());
}

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
