#include "util/random.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvale::util {
namespace {

// The kernel hands out at most 32 MB per call: a larger request is filled in several.
TEST(SecureRandom, FillsEveryByteOfALargeRequest) {
  const auto bytes = secure_random_bytes(40u << 20);
  ASSERT_EQ(bytes.size(), 40u << 20);
  const auto tail = bytes.end() - 4096;
  EXPECT_FALSE(std::all_of(tail, bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(secure_random_bytes(0).empty());
  EXPECT_NE(secure_random_bytes(32), secure_random_bytes(32));
}

}  // namespace
}  // namespace corvale::util
