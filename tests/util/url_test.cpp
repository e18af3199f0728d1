#include "util/url.h"

#include <gtest/gtest.h>

namespace corvale::util {
namespace {

TEST(Url, PercentEncodingRoundTripsAndLeavesBrokenEscapes) {
  EXPECT_EQ(percent_encode("a/b?c&d=e"), "a%2Fb%3Fc%26d%3De");
  EXPECT_EQ(percent_encode("-._~Az09 é"), "-._~Az09%20%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("x y+z/\xFF")), "x y+z/\xFF");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b%2b%2B"), "a+b++");
}

TEST(Url, QueryPiecesAreDecodedAndTheFirstOfARepeatWins) {
  auto q = parse_query("label=main%20one&flag&label=other&=v&t=%3D");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"", "v"}, {"flag", ""}, {"label", "main one"}, {"t", "="}}));
  EXPECT_TRUE(parse_query("").empty());
}

}  // namespace
}  // namespace corvale::util
