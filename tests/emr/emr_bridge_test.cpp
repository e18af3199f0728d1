// The shared routines of the EMR bridge: title matching, cutting by characters, the fill reader
// and the visible-text buffer.
#include "emr/emr_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvale::emr_bridge {
namespace {

using nlohmann::json;

// The rows fix four rules: a blank title on either side matches whatever the other is, runs of
// white space compare as one space, ASCII case is ignored, and a longer title passes when its
// extra tail is a separator plus an application's name. Several rows put the longer title on the
// left, so the rule has to hold in both directions.
TEST(WindowTitlesMatch, Table) {
  struct Case {
    std::string a, b;
    bool match;
    // Left empty in most rows. Browser names such as Chromium pass without it, while "Ward 3 ·
    // MediChart" needs "MediChart" here, and the same kind of tail fails when this says
    // "OtherApp".
    std::string app = {};
  };
  // The separators tried are a hyphen, an em dash, a bar and a middle dot, each with white space
  // around it. The tail must be the name alone: "Ward 3 - Chromium - Patient B" fails although a
  // browser name follows the shared part.
  const Case cases[] = {
      {"", "Anything at all", true},
      {"   \t ", "Chart", true},
      {"Chart", "", true},
      {"Patient  Chart\t- Epic", "patient chart - EPIC", true},
      {"Jane Doe - Chart", "Jane Doe - Chart - Google Chrome", true},
      {"jane doe - chart - google chrome", "JANE DOE - CHART", true},
      {"Jane Doe - Chart", "John Roe - Chart", false},
      // A longer title passes only with an application's name appended, as windows append it.
      {"Chart App", "Chart App - Patient B", false, "Chart App"},
      {"Chart App - Patient B", "Chart App", false},
      {"Chart - Ward EMR", "Chart - Ward EMR - Chromium", true},
      {"Chart - Ward EMR", "Chart - Ward EMR \u2014 Mozilla Firefox", true},
      {"Chart - Ward EMR | brave", "Chart - Ward EMR", true},
      {"Ward 3", "Ward 3 \u00b7 MediChart", true, "MediChart"},
      {"Ward 3", "Ward 3 - MediChart", false, "OtherApp"},
      {"Ward 3", "Ward 3 - Chromium - Patient B", false},
      {"Chart", "Chart-Chromium", false},  // no separator
      {"Patient A", "Patient AB - Chromium", false},
      {"Chart", "My Chart", false},  // contained, but not as a title with a name appended
      {"Émile", "émile", false},  // only ASCII letters fold
      {"Émile", "Émile", true},
      {"Bed\u00A012", "bed 12", true},  // a no-break space is white space
  };
  // A failing row does not stop the loop, so one run reports each mismatch, named by its two
  // titles.
  for (const auto& c : cases) EXPECT_EQ(window_titles_match(c.a, c.b, c.app), c.match) << c.a << " / " << c.b;
}

// The limit counts characters, not bytes: "héllo" cut to 2 keeps "hé", which is three bytes, and
// "a😀" is five. A cut by bytes would split a UTF-8 sequence.
TEST(TruncateChars, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string out;
  };
  // The edges are covered too: a limit equal to the length changes nothing, and a limit of 0 or an
  // empty text gives an empty result.
  const Case cases[] = {
      {"abc", 3, "abc"},  {"abcd", 3, "abc"},    {"", 5, ""},      {"abc", 0, ""},
      {"héllo", 2, "hé"}, {"日本語", 2, "日本"}, {"a😀b", 2, "a😀"}, {"日本語", 3, "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out) << c.text << " " << c.n;
}

// A fill may arrive as an object or as an array in the order fieldId, value, richText,
// replaceExisting.
TEST(FieldFillReader, ObjectsAndArrays) {
  struct Case {
    json in;
    std::optional<EmrFieldFill> out;  // none: refused
    std::string reason = {};
  };
  // Absent options fall back to richText false and replaceExisting true, and a null richText
  // counts as absent. Array rows accept 2 to 4 elements, so lengths 1 and 5 mark both edges.
  const Case cases[] = {
      {json{{"fieldId", "cv_field_0"}, {"value", "x"}}, EmrFieldFill{"cv_field_0", "x", false, true}},
      {json{{"fieldId", "f"}, {"value", "x"}, {"richText", true}, {"replaceExisting", false}},
       EmrFieldFill{"f", "x", true, false}},
      {json{{"fieldId", "f"}, {"value", "x"}, {"richText", nullptr}}, EmrFieldFill{"f", "x", false, true}},
      {json::array({"f", "x"}), EmrFieldFill{"f", "x", false, true}},
      {json::array({"f", "x", true}), EmrFieldFill{"f", "x", true, true}},
      {json::array({"f", "x", false, false}), EmrFieldFill{"f", "x", false, false}},
      {json::array({"f"}), std::nullopt, "invalid length 1, expected struct EmrFieldFill with 2 to 4 elements"},
      {json::array({"f", "x", true, true, true}), std::nullopt,
       "invalid length 5, expected struct EmrFieldFill with 2 to 4 elements"},
      {json{{"fieldId", "f"}}, std::nullopt, "missing field `value` in struct EmrFieldFill"},
      {json{{"value", "x"}}, std::nullopt, "missing field `fieldId` in struct EmrFieldFill"},
      {json("f"), std::nullopt, "invalid type: string \"f\", expected struct EmrFieldFill"},
      {json{{"fieldId", 3}, {"value", "x"}}, std::nullopt, "invalid type: integer `3`, expected a string"},
      {json{{"fieldId", "f"}, {"value", "x"}, {"richText", "yes"}}, std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = fill_from_json(c.in);
    if (c.out) {
      // The message is evaluated when the assertion fails, so the error is read just when there is
      // one. The assertion also guards the dereference below it.
      ASSERT_TRUE(r) << c.in.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.out) << c.in.dump();
    } else {
      ASSERT_FALSE(r) << c.in.dump();
      EXPECT_EQ(r.error(), c.reason);
    }
  }
}

// The comparison is on dumped text because key order is part of the contract. "filledCount" before
// "failedCount" is not alphabetical, so an object type that sorts its keys would fail here.
TEST(RecordsAsJson, KeysInOrder) {
  // Both empty optionals, the aborted reason and the first entry's error, must be written as null
  // instead of being left out.
  EmrPushResult result{.filledCount = 1,
                       .failedCount = 1,
                       .abortedReason = std::nullopt,
                       .results = {{"cv_field_0", "Name", "filled", "ax_value", std::nullopt},
                                   {"x", "", "failed", "none", "Field no longer available in snapshot"}}};
  EXPECT_EQ(
      to_json(result).dump(),
      R"({"filledCount":1,"failedCount":1,"abortedReason":null,"results":[)"
      R"({"fieldId":"cv_field_0","label":"Name","status":"filled","method":"ax_value","error":null},)"
      R"({"fieldId":"x","label":"","status":"failed","method":"none","error":"Field no longer available in snapshot"}]})");
  // The fields are filled by position: in the inner record, true is the writable flag and false
  // the multiline one.
  EmrWindowSnapshot snapshot{
      "id", "Chart", "Title", 42, "text", {{"cv_field_0", "Name", "AXTextField", "", true, false}}, 7};
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"snapshotId":"id","appName":"Chart","windowTitle":"Title","pid":42,"visibleText":"text","fields":[)"
            R"({"id":"cv_field_0","label":"Name","role":"AXTextField","currentValue":"","writable":true,)"
            R"("isMultiline":false}],"capturedAtMs":7})");
}

// The second spelling of the blood pressure line folds to the same text as the first, so it is
// dropped and the first spelling's case is kept. Blank snippets add no line break either.
TEST(AppendVisibleSnippet, CollapsesDedupsAndSkipsSingleBytes) {
  std::string buffer;
  std::set<std::string> seen;
  for (std::string_view s : {"  Blood   pressure\n120/80 ", "x", "BLOOD PRESSURE 120/80", "é", "Pulse", "", "  "})
    append_visible_snippet(buffer, seen, s);
  // "é" is two bytes, so it is taken; "x" is one.
  EXPECT_EQ(buffer, "Blood pressure 120/80\né\nPulse");
}

TEST(AppendVisibleSnippet, KeepsTheByteBudgetAtCharacterBoundaries) {
  std::string buffer(15990, 'a');
  std::set<std::string> seen;
  // 9 bytes of room after the line break: four 2-byte characters fit, the fifth would not.
  append_visible_snippet(buffer, seen, "ééééééé");
  // 15,990 bytes plus one for the line break and eight for four characters.
  EXPECT_EQ(buffer.size(), 15999u);
  EXPECT_EQ(buffer.substr(15990), "\néééé");
  // 15,999 bytes still take text (a line break, then nothing fits); 16,000 take none.
  append_visible_snippet(buffer, seen, "more");
  EXPECT_EQ(buffer.size(), 16000u);
  append_visible_snippet(buffer, seen, "again");
  EXPECT_EQ(buffer.size(), 16000u);

  std::string fits(15000, 'b');
  // The new buffer should not depend on what the full one recorded as seen.
  seen.clear();
  append_visible_snippet(fits, seen, "whole");
  // With room to spare the snippet arrives uncut, after its line break.
  EXPECT_EQ(fits.substr(15000), "\nwhole");
}

}  // namespace
}  // namespace corvale::emr_bridge
