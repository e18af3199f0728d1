/*
 * Drives the simulated desktop through the bridge's sim verbs and checks both their answers and
 * the state they leave behind. Most tests run the application inside the test process with the
 * desktop plugin installed, so they can compare a verb's effect with what workspace(),
 * accessibility() and the managed microphone permission report. The last test starts the built
 * program as a child and reaches it through the connection file it writes, so there it can look
 * only at answers, thread names and the exit status.
 */
#include "native/desktop.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/bridge_client.h"
#include "host/sim.h"
#include "native/accessibility.h"
#include "native/desktop_sim.h"
#include "native/permissions.h"
#include "native/screen_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale::native {
namespace {

using nlohmann::json;
using testing::TestApp;
using testing::TestAppOptions;

// The plugin is installed on either platform, so a test that passes Linux sees what the plugin
// itself leaves out there.
TestAppOptions with_desktop(host::Platform platform = host::Platform::Sim) {
  return TestAppOptions{
      .bridge = true, .platform = platform, .configure = [](host::Builder& b) { b.plugin(make_desktop_plugin()); }};
}

TEST(DesktopVerbs, FocusFieldPasteboardAndPermissionsThroughTheBridge) {
  TestApp t(with_desktop());
  auto client = t.client();
  // An untouched desktop answers with all three pasteboard members present but null, and with null
  // for the field.
  EXPECT_EQ(client.sim("pasteboard").value(), (json{{"plain", nullptr}, {"rtf", nullptr}, {"html", nullptr}}));
  EXPECT_EQ(client.sim("field").value(), json(nullptr));

  // The selection is in UTF-16 units: 'a' is one and the emoji two, so 3 is the caret just before
  // 'b'.
  auto focused = client.sim("focus", {{"app", "Chart"},
                                      {"bundle_id", "com.example.chart"},
                                      {"pid", 4242},
                                      {"role", "AXTextArea"},
                                      {"value", "a😀b"},
                                      {"selection", {3, 0}}});
  ASSERT_TRUE(focused) << focused.error().message;
  EXPECT_EQ(*focused, json(nullptr));
  EXPECT_EQ(client.sim("field").value(),
            (json{{"app", "Chart"}, {"role", "AXTextArea"}, {"value", "a😀b"}, {"selection", {3, 0}}}));
  // The field answer carries no bundle id, so the workspace is asked whether the verb also brought
  // the application to the front.
  EXPECT_EQ(workspace().frontmost_application()->bundle_id, "com.example.chart");

  // The handle is taken before the permissions verb and read again after it, so the verb has to
  // change this object and not put another in its place.
  auto permission = t.app().try_state<MicrophonePermission>();
  ASSERT_TRUE(permission);
  EXPECT_EQ(permission->status(), 3);
  EXPECT_TRUE(accessibility().is_trusted());
  EXPECT_EQ(
      client.sim("permissions", {{"microphone", "denied"}, {"accessibility", false}, {"system_audio", false}}).value(),
      json(nullptr));
  EXPECT_EQ(permission->status(), 2);
  EXPECT_FALSE(accessibility().is_trusted());
  // Refused system audio shows up as a capture that is set to fail when it starts.
  EXPECT_TRUE(screen_capture::SimSystemAudio::instance().config().fail_start);
}

TEST(DesktopVerbs, BadArgumentsAreRefusedAndChangeNothing) {
  TestApp t(with_desktop());
  auto client = t.client();
  // The last body pairs a valid microphone value with a bad system_audio. The status check after
  // the loop therefore shows that the whole body is checked before any part of it is applied.
  const json bad[] = {
      {{"microphone", "maybe"}},
      {{"accessibility", "no"}},
      {{"microphone", "denied"}, {"system_audio", 1}},
  };
  for (const auto& body : bad) EXPECT_FALSE(client.sim("permissions", body)) << body.dump();
  EXPECT_EQ(t.app().try_state<MicrophonePermission>()->status(), 3);
  EXPECT_TRUE(accessibility().is_trusted());

  // Each body has a single flaw: no pid, a selection of one number instead of two, or a role that
  // is not a string. The field is still null afterwards, so none of them moved the focus.
  const json focus_bad[] = {
      {{"app", "Chart"}, {"bundle_id", "c"}, {"role", "AXTextArea"}, {"value", ""}},  // no pid
      {{"app", "Chart"}, {"bundle_id", "c"}, {"pid", 1}, {"role", "AXTextArea"}, {"value", ""}, {"selection", {1}}},
      {{"app", "Chart"}, {"bundle_id", "c"}, {"pid", 1}, {"role", 5}, {"value", ""}},
  };
  for (const auto& body : focus_bad) EXPECT_FALSE(client.sim("focus", body)) << body.dump();
  EXPECT_EQ(client.sim("field").value(), json(nullptr));
}

TEST(DesktopPlatform, LinuxHasNoTrustNoSimVerbsAndAnAuthorisedMicrophone) {
  TestApp t(with_desktop(host::Platform::Linux));
  EXPECT_FALSE(accessibility().is_trusted());
  EXPECT_EQ(t.app().try_state<MicrophonePermission>()->status(), 3);
  // The verbs are not registered on Linux at all, so there is nothing for a client to call.
  EXPECT_FALSE(t.app().sim_verbs().contains("focus"));
}

// The names of a running process's threads.
std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> names;
  // With the error code, a process that is already gone gives an empty list instead of an
  // exception when its folder is opened.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread can end between the listing and this read; its name is then skipped.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(DesktopProgram, VerbsAndTheAccessibilityWorkerOfTheRunningProgram) {
  testing::TempDir dir;
  auto info_file = dir.path() / "ipc.json";
  // The folder has to exist before the child starts, because TMPDIR points the child at it.
  ASSERT_TRUE(util::create_private_dir(dir.path() / "tmp"));
  // The data and temporary folders lie in the test's own directory, which keeps the child away
  // from those of the user running the test.
  testing::ChildProcess child(
      {std::string(CORVALE_BUILD_DIR) + "/corvale", "--headless", "--platform", "sim", "--ipc-info",
       info_file.string()},
      {"XDG_DATA_HOME=" + (dir.path() / "data").string(), "TMPDIR=" + (dir.path() / "tmp").string()},
      (dir.path() / "out.log").string());
  // Waits up to 3000 × 10 ms, 30 seconds, for the child to write its connection file. If it never
  // does, the read below fails and ends the test with its message.
  for (int i = 0; i < 3000 && !std::filesystem::exists(info_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto info = host::read_ipc_info(info_file);
  ASSERT_TRUE(info) << info.error().message;
  host::BridgeClient client(*info);

  // The child has a desktop of its own, so it too starts out empty.
  EXPECT_EQ(client.sim("pasteboard").value(), (json{{"plain", nullptr}, {"rtf", nullptr}, {"html", nullptr}}));
  EXPECT_EQ(client
                .sim("focus", {{"app", "Chart"},
                               {"bundle_id", "com.example.chart"},
                               {"pid", 4242},
                               {"role", "AXTextArea"},
                               {"value", "a😀b"},
                               {"selection", {3, 0}}})
                .value(),
            json(nullptr));
  EXPECT_EQ(client.sim("field").value(),
            (json{{"app", "Chart"}, {"role", "AXTextArea"}, {"value", "a😀b"}, {"selection", {3, 0}}}));
  EXPECT_EQ(
      client.sim("permissions", {{"microphone", "denied"}, {"accessibility", false}, {"system_audio", false}}).value(),
      json(nullptr));
  // The worker names itself once it runs, which may be a moment after the bridge answers.
  auto workers = [&] { return std::ranges::count(thread_names(child.pid()), std::string("target-worker")); };
  // Waits up to 10 seconds for the name to appear. "target-worker" has 13 characters and Linux
  // keeps 15 of a thread's name, so it can be compared whole.
  for (int i = 0; i < 1000 && workers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop ends at the first worker seen; this also fails if there is more than one.
  EXPECT_EQ(workers(), 1);

  // Exit status 0 means that the program handled the signal and left in order, not that the signal
  // killed it.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace corvale::native
