/*
 * Runs a table of byte strings through the filter and compares both the text that is left and the
 * number of controls taken out, with rows that must come back unchanged.
 */
#include "util/hidden_controls.h"

#include <gtest/gtest.h>

namespace corvale::unicode {
namespace {

TEST(HiddenControls, AreRemovedAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
    // Counts code points, not bytes: the C1 row loses three two-byte sequences, six bytes in all,
    // and expects 3.
    size_t removed;
  };
  // The first row needs its s suffix: it holds a zero byte, where a string built from a plain
  // literal would end after "a".
  const Case cases[] = {
      {"a\0b\x01\x08\x1b\x1f\x7f"s, "ab", 6},                             // C0 and DEL
      {"a\xc2\x80\xc2\x85\xc2\x9f" "b", "ab", 3},                        // C1
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "x", "x", 5},  // embeddings, overrides
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9" "y", "y", 4},              // isolates
      {"tab\tline\nreturn\r\n", "tab\tline\nreturn\r\n", 0},
      {"\xe2\x80\x8f\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe2\x80\x8f\xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80", 0},
      {"bad \xff\xc3 byte\x1b", "bad \xff\xc3 byte", 1},  // ill-formed bytes stay as they came
  };
  for (const auto& c : cases) {
    auto got = without_hidden_controls(c.in);
    EXPECT_EQ(got.text, c.out) << c.in;
    EXPECT_EQ(got.removed, c.removed) << c.in;
  }
}

}  // namespace
}  // namespace corvale::unicode
