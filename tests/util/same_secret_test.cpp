// The bridge's token compare: only the same bytes at the same length match, whichever side is
// longer, and an empty expected secret matches nothing.
#include "util/same_secret.h"

#include <string>

#include <gtest/gtest.h>

namespace corvale::util {
namespace {

TEST(SameSecret, OnlyTheSameBytesAtTheSameLengthMatch) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool same;
  };
  const Case cases[] = {
      {token, true},
      {"1" + token.substr(1), false},                // first byte
      {token.substr(0, 31) + "0", false},            // last byte
      {token.substr(0, 31), false},                  // a prefix
      {token + "0", false},                          // longer
      {token + std::string(1, '\0'), false},         // longer by a zero byte
      {"", false},
      {std::string(token.size(), '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(same_secret(c.given, token), c.same);
  }
  EXPECT_FALSE(same_secret("", ""));
  EXPECT_FALSE(same_secret("x", ""));
}

}  // namespace
}  // namespace corvale::util
