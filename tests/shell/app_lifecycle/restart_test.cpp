/*
 * Checks how the app restarts itself: which command it launches, when it asks to exit, and which
 * conditions make it refuse. Bundle lays out a minimal app on disk, and RestartApp runs a test app
 * whose simulated launcher records commands and whose exit requests can be held back. A restart is
 * posted to the app's main thread, and the test then reads the launcher's records and the exit
 * counters. The Linux scripts are tested apart from the app, by running them in a real shell
 * against real processes.
 */
#include "shell/app_lifecycle/restart.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "identity/user_session.h"
#include "native/launcher.h"
#include "shell/app_lifecycle/build_identity.h"
#include "shell/app_lifecycle/launch_check.h"
#include "support/shell_app.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale::app_lifecycle {
namespace {

namespace fs = std::filesystem;
using user_session::UserSession;

// A bundle on disk: Name.app/Contents/{Info.plist, MacOS/corvale}.
struct Bundle {
  testing::TempDir dir;
  fs::path app = dir.path() / "Corvale Desktop App.app";
  fs::path exe = app / "Contents" / "MacOS" / "corvale";
  Bundle() {
    fs::create_directories(exe.parent_path());
    // Any content will do where the launcher is simulated; the script test overwrites it with a
    // program that can run.
    testing::spit(exe, "binary");
    testing::spit(app / "Contents" / "Info.plist", "<plist><dict></dict></plist>");
  }
};

// An app whose exit requests during a restart are recorded and kept from ending it.
struct RestartApp {
  // While true, exit requests are counted and prevented. It is off until a restart is asked for,
  // and the destructor turns it off again so that the app can end. These fields are atomic because
  // the event handler and the test use them from different threads.
  std::atomic<bool> holding{false};
  std::atomic<int> exit_requests{0};
  std::atomic<int> exit_code{-1};
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  // Declared after the fields its callbacks use through this, so it is destroyed before them.
  testing::TestApp t{{.configure =
                          [this](host::Builder& b) {
                            b.plugin(native::make_opener_plugin());
                            b.manage(session);
                          },
                      .on_run_event =
                          [this](host::App&, host::RunEvent& e) {
                            if (e.kind != host::RunEventKind::ExitRequested || !holding) return;
                            ++exit_requests;
                            exit_code = e.code;
                            e.prevent_exit();
                          }}};
  native::SimLauncher& launcher() { return *t.app().try_state<native::SimLauncher>(); }
  Result<> restart(bool resume, const Result<fs::path>& exe) {
    // Set before the restart is posted, or its exit request could end the app under the test.
    holding = true;
    return t.app().post_and_wait([&] { return restart_from_executable(t.app(), resume, exe); },
                                 std::chrono::seconds(10));
  }
  // The request can arrive after restart() has returned, so this polls for up to 1000 rounds of 5
  // ms, about 5 s.
  bool wait_for_exit_request() {
    for (int i = 0; i < 1000 && exit_requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return exit_requests > 0;
  }
  ~RestartApp() { holding = false; }
};

TEST(Restart, StartsTheScriptWithTheMarkerAndAsksToExitWithZero) {
  // Pins the script's length, so an edit to its text has to be made here too.
  ASSERT_EQ(kRestartScript.size(), 156u);
  // Each round gets a new bundle and app, so the launcher holds just that round's record.
  for (bool resume : {true, false}) {
    Bundle b;
    RestartApp r;
    ASSERT_TRUE(r.restart(resume, b.exe)) << resume;
    ASSERT_TRUE(r.wait_for_exit_request());
    EXPECT_EQ(r.exit_code, 0);
    auto records = r.launcher().records();
    ASSERT_EQ(records.size(), 1u);
    // With sh -c, the argument after the script becomes $0, so the script sees the process id as
    // $1, the bundle as $2 and the marker as $3. The id is this test's own, because the app runs
    // inside it.
    EXPECT_EQ(records[0].argv, (std::vector<std::string>{"/bin/sh", "-c", std::string(kRestartScript),
                                                         "corvale-restart", std::to_string(::getpid()), b.app.string(),
                                                         resume ? "--resume-setup" : "--restarted"}));
  }
}

// The Linux relaunch scripts wait for the old process, and count it gone once it has ended even
// while its parent has not reaped it yet (a zombie): else they waited their whole 30 s for it.
TEST(Restart, TheLinuxScriptsStartTheBundleOnceTheOldProcessIsAZombie) {
  using namespace std::chrono_literals;
  // The argument list must end in a null pointer. posix_spawn does not search PATH, so the first
  // entry has to be a full path.
  auto spawn = [](std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    return pid;
  };
  auto appears = [](const fs::path& p, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      // The shell creates the output file before printf fills it, so a file that is still empty
      // does not count yet.
      if (fs::exists(p) && !testing::slurp(p).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  struct Script {
    std::string text;
    std::string marker;  // what the bundle's program is started with
  };
  // Both scripts are handed "--restarted" below, yet the install script is expected to start the
  // bundle with "--resume-setup": it brings its own marker.
  for (const Script& script : {Script{kLinuxRestartScript, "--restarted"}, Script{kLinuxInstallScript, "--resume-setup"}}) {
    Bundle b;
    const fs::path started = b.dir.path() / "started";
    testing::spit(b.exe, "#!/bin/sh\nprintf '%s' \"$*\" > '" + started.string() + "'\n");
    fs::permissions(b.exe, fs::perms::owner_all);
    // The old process: running at first, then ended and left unreaped.
    const pid_t old = spawn({"/bin/sleep", "30"});
    const pid_t waiter =
        spawn({"/bin/sh", "-c", script.text, "corvale-restart", std::to_string(old), b.app.string(), "--restarted"});
    EXPECT_FALSE(appears(started, 300ms)) << "started while the old process ran";
    ::kill(old, SIGKILL);
    // The old process is killed but not reaped until after these checks, so it is a zombie
    // meanwhile. 5 s is far below the script's own 30 s limit, so waiting that out would fail
    // here.
    EXPECT_TRUE(appears(started, 5s)) << "the zombie held the start up";
    EXPECT_EQ(testing::slurp(started), script.marker);
    ::waitpid(old, nullptr, 0);
    int status = -1;
    ::waitpid(waiter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(Restart, RefusalsInOrderChangeNothing) {
  Bundle b;
  RestartApp r;
  auto message = [&](const Result<fs::path>& exe) {
    auto answer = r.restart(true, exe);
    return answer ? std::string("ok") : answer.error().message;
  };
  auto context = testing::sign_in_and_record(*r.session);
  // The executable is an error here as well, but the recording is reported, which shows that it is
  // checked first.
  EXPECT_EQ(message(fail("not found")), "Finish your recording and let the note save before restarting.");
  r.session->finish_recording(context);
  // With the recording finished, the error from finding the executable is passed on word for word.
  EXPECT_EQ(message(fail("cannot read /proc/self/exe")), "cannot read /proc/self/exe");
  EXPECT_EQ(message(b.dir.path() / "build" / "corvale"), "Restart the development app from your terminal.");
  fs::remove(b.exe);
  EXPECT_EQ(message(b.exe), "This app has moved. Reopen Corvale from Applications.");
  // The program is put back so that the missing Info.plist is the sole reason for the next
  // refusal.
  testing::spit(b.exe, "binary");
  fs::remove(b.app / "Contents" / "Info.plist");
  EXPECT_EQ(message(b.exe), "This app has moved. Reopen Corvale from Applications.");
  testing::spit(b.app / "Contents" / "Info.plist", "<plist/>");
  // From here the bundle is whole, so the restart gets as far as the launcher and fails there.
  r.launcher().fail_with("fork failed");
  EXPECT_EQ(message(b.exe), "Couldn’t schedule restart: fork failed");
  EXPECT_TRUE(r.launcher().records().empty());
  // A failed launch must not ask to exit, or the app would close with nothing to start it again.
  EXPECT_EQ(r.exit_requests, 0);
}

TEST(Restart, TheCommandAndTheBuildIdentity) {
  RestartApp r;
  // The test binary lies in no bundle.
  auto dev = r.t.invoke("restart_current_app", {{"resumeSetup", true}});
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message, "Restart the development app from your terminal.");
  auto missing = r.t.invoke("restart_current_app", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing required key resumeSetup"), std::string::npos);
  auto id = r.t.invoke("get_build_identity");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->dump(), nlohmann::json(get_build_identity()).dump());
  // Of the two markers, just "--resume-setup" sets the flag; "--restarted" leaves it false.
  EXPECT_EQ(build_identity_for({"corvale", "--resume-setup"}, std::nullopt)["resumeSetup"], true);
  EXPECT_EQ(build_identity_for({"corvale", "--restarted"}, std::nullopt)["resumeSetup"], false);
}

}  // namespace
}  // namespace corvale::app_lifecycle
