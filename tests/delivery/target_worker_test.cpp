/*
 * Tests the worker that runs captures, restores and checks on a thread of its own, against a
 * simulated desktop. A capture stores the focused field under a token. A restore notes where the
 * focus is now, returns to the field and records its value as the baseline that verify_insertion
 * later compares with. Giving the focus back or cancelling forgets the token. Callers wait for a
 * limited time, while the command itself still runs to its end and later commands queue behind it.
 */
#include "delivery/target_worker.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "native/ax_helpers.h"
#include "support/sim_desktop.h"

namespace corvale::focus_target {
namespace {

using namespace std::chrono_literals;
using native::AxRange;
using native::RunningApp;
using native::SimDesktop;
using testing::SimDesktopScope;

// Members are destroyed in reverse order, so the worker's thread ends while the simulated desktop
// is still in place.
struct TargetWorkerTest : ::testing::Test {
  SimDesktopScope scope;
  SimDesktop& desktop = SimDesktopScope::desktop();
  TargetWorker worker;

  // Plays the user moving to another application, so that a restore has something to return from
  // and a give-back has a place to go.
  void focus_mail() {
    desktop.add_app(RunningApp{.pid = 99, .name = "Mail"});
    auto body = desktop.add_element(99, {.role = "AXTextArea", .value = "draft"});
    desktop.focus_element(body);
    desktop.set_frontmost(99);
  }
};

TEST_F(TargetWorkerTest, CaptureRestoreVerifyAndGiveBack) {
  auto field = scope.chart_field("note", AxRange{4, 0});
  ASSERT_TRUE(worker.capture("t1", true));
  focus_mail();
  ASSERT_TRUE(worker.restore_and_verify("t1"));
  EXPECT_EQ(desktop.focused_element_of(4242), field);
  EXPECT_EQ(worker.verify_insertion("t1"), InsertionResult::NotInserted);  // value equals the baseline

  // Pastes as a user would, through the pasteboard and the shortcut, so the value moves away from
  // the baseline "note".
  ASSERT_TRUE(native::sim_pasteboard().write_plain(" more"));
  auto keys = desktop.simulator();
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->key_down(native::kKeyShortcutModifier));
  ASSERT_TRUE((*keys)->key_down(native::kKeyV));
  EXPECT_EQ(worker.verify_insertion("t1"), InsertionResult::Changed);

  // The give-back returns the focus to Mail and forgets the token.
  EXPECT_TRUE(worker.restore_previous_focus("t1"));
  EXPECT_EQ(native::cv_frontmost_pid(), 99);
  EXPECT_EQ(worker.verify_insertion("t1"), InsertionResult::NotInserted);
  EXPECT_FALSE(worker.restore_and_verify("t1"));
}

TEST_F(TargetWorkerTest, StrictSuccessNeverTriesCompatibility) {
  scope.chart_field("note");
  int bundle_reads = 0;
  // Reading the bundle identifier marks the compatibility road, so no such read means the strict
  // capture was enough.
  desktop.set_read_hook([&](native::AxElement, std::string_view a) { bundle_reads += a == "AXBundleIdentifier"; });
  ASSERT_TRUE(worker.capture("t", true));
  EXPECT_EQ(bundle_reads, 0);
}

TEST_F(TargetWorkerTest, FailedCaptureLeavesAnEmptyEntry) {
  scope.chart_field("note");
  desktop.set_trusted(false);
  EXPECT_FALSE(worker.capture("t", false));
  // Trust is back before the restore, so the failure below comes from the empty entry and not from
  // the missing permission.
  desktop.set_trusted(true);
  focus_mail();
  EXPECT_FALSE(worker.restore_and_verify("t"));
  EXPECT_EQ(native::cv_frontmost_pid(), 99);  // nothing was re-focused
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::NotInserted);
  EXPECT_FALSE(worker.restore_previous_focus("t"));  // no previous focus was recorded
}

TEST_F(TargetWorkerTest, FailedRefocusKeepsTheOlderBaseline) {
  auto field = scope.chart_field("note");
  ASSERT_TRUE(worker.capture("t", false));
  ASSERT_TRUE(worker.restore_and_verify("t"));  // baseline "note"
  // From here the field refuses the focus, so the next restore fails before it can take a new
  // baseline.
  desktop.refuse_focus(field);
  desktop.clear_focus(4242);
  focus_mail();
  EXPECT_FALSE(worker.restore_and_verify("t"));
  desktop.set_frontmost(99);
  // The field changed while it had no focus: the older baseline still tells it apart.
  desktop.focus_element(field);
  desktop.set_frontmost(4242);
  // At the caret, which the capture found at the start.
  desktop.set_attribute(field, "AXValue", native::AxValue{std::string("!note")});
  // Had the failed attempt replaced or cleared the baseline, this change from "note" to "!note"
  // could not be told.
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::Changed);
  // The previous focus recorded by the failed attempt (Mail) is the one given back.
  EXPECT_TRUE(worker.restore_previous_focus("t"));
  EXPECT_EQ(native::cv_frontmost_pid(), 99);
}

TEST_F(TargetWorkerTest, VerificationVerdicts) {
  auto field = scope.chart_field("note");
  ASSERT_TRUE(worker.capture("t", false));
  ASSERT_TRUE(worker.restore_and_verify("t"));
  // The field has the focus but its value cannot be read, so the answer is neither changed nor
  // unchanged.
  desktop.set_value_readable(field, false);
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::Unobservable);
  desktop.set_value_readable(field, true);
  desktop.set_attribute(field, "AXValue", native::AxValue{std::string("changed")});
  desktop.clear_focus(4242);  // changed, but the focus left
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::NotInserted);
  // Focus is checked ahead of the value: once it has left, an unreadable field gives NotInserted
  // and not Unobservable.
  desktop.set_value_readable(field, false);
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::NotInserted);
}

TEST_F(TargetWorkerTest, CancelForgetsTheToken) {
  scope.chart_field("note");
  ASSERT_TRUE(worker.capture("t", false));
  worker.cancel("t");
  EXPECT_FALSE(worker.restore_and_verify("t"));
}

TEST(TargetWorkerLimits, SlowCommandTimesOutAndTheNextWaitsBehindIt) {
  SimDesktopScope scope;
  auto& desktop = SimDesktopScope::desktop();
  scope.chart_field("note");
  // The limits are far below the 150 ms that one slowed read takes, so the capture is certain to
  // outlast its caller.
  TargetWorker worker(TargetWorker::Limits{
      .capture = 50ms, .restore = 50ms, .verify = 50ms, .restore_previous = 50ms, .cancel = 20ms});
  // Atomic because the test thread writes it while the worker's thread reads it in the hook.
  std::atomic<bool> slow{true};
  desktop.set_read_hook([&](native::AxElement, std::string_view) {
    if (slow) std::this_thread::sleep_for(150ms);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker.capture("t", false));  // the caller stops waiting at 50 ms
  // Less than one slow read, which shows that the caller left without waiting for the worker.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 140ms);
  slow = false;
  // The capture still completes and stands; the next command is served after it.
  bool restored = false;
  // The first tries may time out at 50 ms while the capture is still finishing, so the restore is
  // repeated until one gets its turn.
  for (int i = 0; i < 100 && !restored; ++i) restored = worker.restore_and_verify("t");
  EXPECT_TRUE(restored);
}

TEST(TargetWorkerLimits, WithoutAThreadEveryCallFailsAtOnce) {
  SimDesktopScope scope;
  scope.chart_field("note");
  // The second argument keeps the thread from starting. The calls must then fail directly and not
  // wait out their limits, which the 100 ms bound checks.
  TargetWorker worker(TargetWorker::Limits{}, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(worker.capture("t", true));
  EXPECT_FALSE(worker.restore_and_verify("t"));
  EXPECT_EQ(worker.verify_insertion("t"), InsertionResult::NotInserted);
  EXPECT_FALSE(worker.restore_previous_focus("t"));
  worker.cancel("t");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

// Looks through this process's threads in Linux's /proc. A thread that ends during the walk leaves
// a file that cannot be read, and is skipped. The kernel keeps 15 characters of a name, so a
// longer one would never match.
bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (auto* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

TEST(TargetWorkerLimits, ThreadIsNamedAndEndsWithTheHandle) {
  {
    TargetWorker worker;
    bool named = false;
    // A new thread may not have its name yet, so this polls for about a second.
    for (int i = 0; i < 200 && !named; ++i) {
      named = thread_named("target-worker");
      if (!named) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(named);
  }
  // There is no polling here: the destructor has to have ended the thread by the time it returns.
  EXPECT_FALSE(thread_named("target-worker"));
}

}  // namespace
}  // namespace corvale::focus_target
