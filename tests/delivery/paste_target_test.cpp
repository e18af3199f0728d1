/*
 * Exercises the session that ties a recording to the field that had the focus when it began.
 * recording_started captures the field and returns a token, restore_and_verify and
 * verify_insertion work with that token around a paste, and complete ends the operation. The
 * session tracks the operation separately from the token, so an operation can be active without a
 * captured target. A newer recording replaces an older one, whose token then fails everywhere.
 */
#include "delivery/paste_target.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "native/ax_helpers.h"
#include "support/sim_desktop.h"

namespace corvale::paste_target {
namespace {

using native::RunningApp;
using testing::SimDesktopScope;

struct PasteTargetTest : ::testing::Test {
  SimDesktopScope scope;
  PasteTargetSession session;
  util::Uuid op = util::Uuid::new_v4();
};

TEST_F(PasteTargetTest, CaptureGivesAFreshTokenAndCompleteEndsTheOperation) {
  scope.chart_field("note");
  auto token = session.recording_started(true, true, op, false);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u);
  ASSERT_TRUE(util::Uuid::parse(*token));
  EXPECT_EQ(session.active_token(), token);
  EXPECT_TRUE(session.retain(*token));
  EXPECT_TRUE(session.restore_and_verify(*token));
  // Nothing was pasted after the restore, so the field still equals its baseline.
  EXPECT_EQ(session.verify_insertion(*token), InsertionResult::NotInserted);
  (void)session.complete(*token);
  EXPECT_FALSE(session.active_token());
  EXPECT_FALSE(session.state().operation_active);
  EXPECT_FALSE(session.clear_operation(op));
}

TEST_F(PasteTargetTest, WithoutTargetingTheOperationIsTrackedButNothingCaptured) {
  scope.chart_field("note");
  auto first = session.recording_started(true, true, op, false);
  ASSERT_TRUE(first);
  const auto second_op = util::Uuid::new_v4();
  // A new recording replaces the earlier operation even when it captures nothing, so no token is
  // left to paste into the old field.
  EXPECT_FALSE(session.recording_started(true, false, second_op, false));
  EXPECT_FALSE(session.active_token());
  EXPECT_FALSE(session.restore_and_verify(*first));  // the older token was cancelled
  EXPECT_FALSE(session.clear_operation(op));         // another operation: nothing changes
  EXPECT_TRUE(session.state().operation_active);
  EXPECT_TRUE(session.clear_operation(second_op));
  EXPECT_FALSE(session.state().operation_active);
}

TEST_F(PasteTargetTest, FailedCaptureLeavesTheOperationTracked) {
  // Without accessibility permission the capture fails, but the recording itself goes on and stays
  // tracked.
  SimDesktopScope::desktop().set_trusted(false);
  EXPECT_FALSE(session.recording_started(true, true, op, true));
  EXPECT_FALSE(session.active_token());
  EXPECT_TRUE(session.state().operation_active);
  EXPECT_FALSE(session.recording_started(false, true, op, true));  // capture not enabled
}

TEST_F(PasteTargetTest, ForeignTokensNeverReachTheWorker) {
  scope.chart_field("note");
  ASSERT_TRUE(session.recording_started(true, true, op, false));
  int reads = 0;
  // Counts accessibility reads, so the zero below shows that a foreign token is turned away before
  // the desktop is touched.
  SimDesktopScope::desktop().set_read_hook([&](native::AxElement, std::string_view) { ++reads; });
  EXPECT_FALSE(session.restore_and_verify("other"));
  EXPECT_EQ(session.verify_insertion("other"), InsertionResult::NotInserted);
  EXPECT_FALSE(session.complete("other"));
  EXPECT_EQ(reads, 0);
}

TEST_F(PasteTargetTest, ANewRecordingBetweenWorkerCallsWinsOverTheOlderInsertion) {
  scope.chart_field("note");
  auto old_token = session.recording_started(true, true, op, false);
  ASSERT_TRUE(old_token);
  const auto new_op = util::Uuid::new_v4();
  std::optional<std::string> new_token;
  bool fired = false;
  // While the older restore is inside the worker, a new recording starts (and queues its cancel
  // and capture behind it).
  std::thread racer;
  SimDesktopScope::desktop().set_read_hook([&](native::AxElement, std::string_view) {
    // The hook runs on every read, also those of the new capture. Without this guard it would
    // assign to a thread still joinable, which ends the process.
    if (fired) return;
    fired = true;
    racer = std::thread([&] { new_token = session.recording_started(true, true, new_op, false); });
    // Holds the old restore inside its read long enough for the new recording to register.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  EXPECT_FALSE(session.restore_and_verify(*old_token));
  // new_token is written by the racer thread, so it may be read only after the join.
  racer.join();
  // The hook refers to locals of this test and must be gone before they are.
  SimDesktopScope::desktop().set_read_hook(nullptr);
  ASSERT_TRUE(new_token);
  EXPECT_FALSE(session.complete(*old_token));
  EXPECT_EQ(session.active_token(), new_token);
  EXPECT_TRUE(session.state().operation_active);
}

}  // namespace
}  // namespace corvale::paste_target
