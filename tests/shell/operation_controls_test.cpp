/*
 * Calls three controls, first with no routines installed, when two do nothing and the copy returns
 * an error, and then with an OperationControls object managed by the app, whose routines they
 * reach.
 */
#include "shell/operation_controls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.h"
#include "support/test_app.h"

namespace corvale::operation_controls {
namespace {

TEST(OperationControls, CallTheInstalledRoutinesAndDoNothingWithoutThem) {
  testing::TestApp t;
  // Not installed: nothing runs, and the copy says why.
  cancel_current_operation(t.app());
  finish_recording(t.app());
  EXPECT_EQ(copy_last_scribe(t.app()).error().message, kNotInstalled);

  std::vector<std::string> calls;
  t.app().manage(std::make_shared<OperationControls>(OperationControls{
      .cancel_current_operation = [&](host::App&) { calls.push_back("cancel"); },
      .finish_recording = [&](host::App&) { calls.push_back("finish"); },
      .copy_last_scribe = [&](host::App&) -> Result<std::string> { return "the last note"; },
  }));
  cancel_current_operation(t.app());
  finish_recording(t.app());
  EXPECT_EQ(copy_last_scribe(t.app()).value(), "the last note");
  // Holds one entry per call made after the installation, in order. The copy routine is checked
  // through its return value and adds nothing here.
  EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "finish"}));
}

}  // namespace
}  // namespace corvale::operation_controls
