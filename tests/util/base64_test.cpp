/*
 * Checks the standard and URL-safe Base64 codecs in both directions against the same plain texts,
 * then what the strict decoders refuse, and last the layout of a random UUID.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include "util/random.h"

namespace corvale::util {
namespace {

// A refused decode gets a text of its own, so it cannot pass for the empty result the first case
// expects.
std::string as_text(const std::optional<std::vector<uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : "<none>";
}

TEST(Base64, KnownVectorsBothAlphabets) {
  struct Case {
    std::string plain, std64, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.std64);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(as_text(base64_decode(c.std64)), c.plain);
    EXPECT_EQ(as_text(base64url_decode(c.url)), c.plain);
  }
}

TEST(Base64, StrictDecodingRefuses) {
  // "Zh==" has good length and padding but stray bits: h is 33, binary 100001, and one decoded
  // byte uses just its top two bits, so the last four must be zero. Taking it would give "f" two
  // spellings, "Zg==" and "Zh==".
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm 9v", "Zg==Zg==", "-_-_", "Zm9=v"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

TEST(Uuid, VersionFourShape) {
  auto u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  // The top two bits of this digit are the variant, binary 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(u[i], '-');
  EXPECT_NE(uuid_v4(), u);
}

}  // namespace
}  // namespace corvale::util
