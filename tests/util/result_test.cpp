#include "util/result.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvale {
namespace {

using nlohmann::json;

// Each comparison must be std::expected's: a Result on either side, against a value, an error or
// another Result, never one taken for the other's value.
TEST(Result, ComparesAsExpected) {
  const Result<json> object = json{{"a", 1}};
  const Result<json> error = fail("no");
  EXPECT_EQ(error, Result<json>(fail("no")));
  EXPECT_NE(error, Result<json>(fail("other")));
  EXPECT_NE(error, object);
  EXPECT_EQ(object, Result<json>(json{{"a", 1}}));
  EXPECT_EQ(object, (json{{"a", 1}}));
  EXPECT_EQ(error, fail("no"));
  EXPECT_NE(object, fail("no"));
  EXPECT_EQ(Result<json>(nullptr), Result<json>(nullptr));
  EXPECT_EQ(Result<>(), Result<>());
  EXPECT_EQ(Result<>(fail("x")), fail("x"));
  EXPECT_NE(Result<>(), fail("x"));
  EXPECT_TRUE(Result<bool>(false) == false);
  EXPECT_TRUE(3 == Result<int>(3));
}

TEST(Result, ConvertsLikeExpected) {
  Result<int> three = 3;
  Result<long> widened = three;  // the value converts
  EXPECT_EQ(widened, 3L);
  Result<bool> yes = true;
  Result<bool> copy = yes;  // a copy, not a value built from the Result's truth
  EXPECT_EQ(copy, true);
  const Result<bool> no = fail("not known");
  Result<bool> no_copy = no;
  EXPECT_EQ(no_copy.error().message, "not known");
  // An error or a value of another type carries over as it is, never as the Result's truth.
  const Result<int> failed = fail("no count");
  const Result<bool> from_failed(failed);
  ASSERT_FALSE(from_failed.has_value());
  EXPECT_EQ(from_failed.error().message, "no count");
  EXPECT_EQ(Result<bool>(Result<int>(0)), false);
  std::expected<int, Error> plain = three;  // and back to the standard type
  EXPECT_EQ(Result<int>(plain), 3);
}

}  // namespace
}  // namespace corvale
