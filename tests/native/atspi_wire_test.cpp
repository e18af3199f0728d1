// The line protocol between the program and its AT-SPI helper.
#include "native/atspi_helper/atspi_wire.h"

#include <gtest/gtest.h>

namespace corvale::native {
namespace {

using json = nlohmann::json;
namespace wire = atspi_wire;

// Each value travels value_to_json, line_of, parse_line and value_from_json, and has to come back
// equal. The element id sets bit 41, so a step that narrowed it to 32 bits would return 7 and
// fail.
TEST(AtspiWire, EveryValueShapeSurvivesTheLineAndNothingElseIsAValue) {
  const AxValue values[] = {AxValue{},
                            AxValue{std::string("Plan:\n\"aspirin\" 81 mg — 😀")},
                            AxValue{true},
                            AxValue{false},
                            AxValue{AxRange{3, 0}},
                            AxValue{AxElement{(uint64_t{1} << 41) | 7}}};
  for (const auto& v : values) {
    const std::string line = wire::line_of({{"v", wire::value_to_json(v)}});
    // The first newline must also be the last character: one inside the text has to be escaped,
    // and the terminator has to be there.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, whatever the text holds
    auto parsed = wire::parse_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(wire::value_from_json((*parsed)["v"]), v) << line;
  }
  // Near misses of the accepted shapes: a bare number, an array, a negative element, an extra
  // member beside an element, a fractional location, a range without its length, and an empty
  // object.
  for (const char* text : {"3", "[1]", R"({"element":-4})", R"({"element":2,"x":1})", R"({"location":1.5,"length":0})",
                           R"({"location":1})", "{}"})
    EXPECT_EQ(wire::value_from_json(json::parse(text)), std::nullopt) << text;
}

TEST(AtspiWire, TextThatIsNotUtf8IsWrittenWithReplacementsAndOnlyObjectsAreMessages) {
  // The literal is split because a hex escape takes every hex digit after it: "\xfec" would read
  // the c as part of the escape.
  const std::string bad =
      "ab\xff\xfe"
      "c";
  // The line goes in with its newline here, while the round trip above strips it, so parse_line
  // has to accept both. Each of the two bad bytes becomes its own U+FFFD.
  auto parsed = wire::parse_line(wire::line_of({{"v", bad}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["v"],
            "ab\xEF\xBF\xBD\xEF\xBF\xBD"
            "c");
  // The array and the quoted string are valid JSON but not objects; the last text is an object cut
  // off before its closing brace.
  for (const char* line : {"", "not json", "[1,2]", "\"ready\"", R"({"i":1)"})
    EXPECT_EQ(wire::parse_line(line), std::nullopt) << line;
}

TEST(AtspiWire, HeldElementsAndErrorsAreReadOnlyWhereTheyAreWhole) {
  // Bad entries are dropped one by one and the rest keep their order: zero, a string and a
  // negative number go, 5 and 9 stay.
  EXPECT_EQ(wire::held_elements(json::parse(R"({"held":[5,0,"7",-2,9]})")), (std::vector<uint64_t>{5, 9}));
  EXPECT_TRUE(wire::held_elements(json::parse(R"({"held":5})")).empty());
  EXPECT_TRUE(wire::held_elements(json::parse(R"({"v":true})")).empty());

  EXPECT_EQ(wire::error_of({{"err", 0}}), AxError::Success);
  EXPECT_EQ(wire::error_of({{"err", static_cast<int>(AxError::InvalidElement)}}), AxError::InvalidElement);
  EXPECT_EQ(wire::error_of({{"err", -1}}), std::nullopt);
  EXPECT_EQ(wire::error_of({{"err", "0"}}), std::nullopt);
  // A line without "err" gives nullopt, not Success, so a caller can tell "no error code" from
  // "code 0".
  EXPECT_EQ(wire::error_of({{"v", 1}}), std::nullopt);
}

// The helper's lines are read for their sequence number, version and flags: a member of another
// type is as good as missing (nlohmann's value() would throw on the program's reader thread).
TEST(AtspiWire, TypedFieldsReadOnlyTheirOwnType) {
  const json line = json::parse(R"({"i":"7","version":1,"e":-3,"f":2.5,"connected":1,"ok":true})");
  EXPECT_EQ(wire::unsigned_field(line, "i"), std::nullopt);
  EXPECT_EQ(wire::unsigned_field(line, "version"), uint64_t{1});
  EXPECT_EQ(wire::unsigned_field(line, "e"), std::nullopt);
  EXPECT_EQ(wire::unsigned_field(line, "f"), std::nullopt);
  EXPECT_EQ(wire::unsigned_field(line, "missing"), std::nullopt);
  EXPECT_EQ(wire::bool_field(line, "connected"), std::nullopt);
  EXPECT_EQ(wire::bool_field(line, "ok"), true);
}

}  // namespace
}  // namespace corvale::native
