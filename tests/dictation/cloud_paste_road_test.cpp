/*
 * Pins the marker check to the start of the text: the colon is required, anything may follow it,
 * and a marker further along does not count.
 */
#include "dictation/cloud_paste_road.h"

#include <gtest/gtest.h>

namespace corvale::cloud_paste_road {
namespace {

TEST(CloudPasteRoad, OnlyAPrefixedFailureWithItsColonCountsAsHeld) {
  EXPECT_TRUE(is_offline_pending("OFFLINE_PENDING:"));
  EXPECT_TRUE(is_offline_pending("OFFLINE_PENDING: dictate unreachable: refused"));
  EXPECT_FALSE(is_offline_pending("OFFLINE_PENDING"));
  EXPECT_FALSE(is_offline_pending("OFFLINE_PENDING dictate"));
  EXPECT_FALSE(is_offline_pending("dictate HTTP 500: OFFLINE_PENDING:"));
}

}  // namespace
}  // namespace corvale::cloud_paste_road
