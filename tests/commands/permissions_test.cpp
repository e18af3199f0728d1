/*
 * Checks the permission commands for the microphone, accessibility trust and system audio, on
 * simulated platform parts and, for Linux sound, against a test sound server. Commands are invoked
 * by name as a page would do it, while the retry loop and the settings opener are also called
 * directly with injected hooks that record each check, wait and launch. The simulated desktop and
 * system audio are reached through shared instances rather than through the app, so the system
 * audio cases put theirs back when they end.
 */
#include "commands/permissions.h"

#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "native/desktop.h"
#include "native/desktop_sim.h"
#include "native/launcher.h"
#include "native/permissions.h"
#include "native/screen_capture.h"
#include "support/log_capture.h"
#include "support/pulse_server.h"
#include "support/recording_manager.h"
#include "support/test_app.h"

namespace corvale::commands {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// An app on the simulated platform with its desktop, permissions and launcher installed.
struct PermissionApp {
  testing::TestApp t{{.configure = [](host::Builder& b) {
    b.plugin(native::make_desktop_plugin());
    b.plugin(native::make_opener_plugin());
  }}};
  // Both accessors dereference the looked-up state without checking it, so they rely on the
  // plugins installed above.
  native::Permissions& permissions() { return *t.app().try_state<native::Permissions>(); }
  native::SimLauncher& launcher() { return *t.app().try_state<native::SimLauncher>(); }
};

TEST(MicrophonePermission, EveryPlatformNumberHasItsNameAndTheRestAreUnknown) {
  PermissionApp p;
  // The named values run from 0 to 3; 4 and -1 sit just outside on either side and must fall back
  // to "unknown" instead of failing.
  for (auto [status, name] : std::vector<std::pair<int, const char*>>{
           {0, "not_determined"}, {1, "restricted"}, {2, "denied"}, {3, "granted"}, {4, "unknown"}, {-1, "unknown"}}) {
    p.permissions().set_microphone(status);
    EXPECT_EQ(p.t.invoke("microphone_permission_status"), Result<json>(name)) << status;
  }
}

TEST(MicrophonePermission, TheRequestAnswersAtOnceAndPromptsOnlyWhileNotDetermined) {
  PermissionApp p;
  p.permissions().set_microphone(0);
  EXPECT_EQ(p.t.invoke("request_microphone_permission"), Result<json>(nullptr));
  // The prompt is queued behind the answer; nobody has answered it, so the status is unchanged.
  EXPECT_EQ(p.t.invoke("microphone_permission_status"), Result<json>("not_determined"));
  // Counted only after the status call above, because the prompt is queued behind the request's
  // answer and need not have been shown when the request returns.
  EXPECT_EQ(p.permissions().prompts_shown(), 1);
  p.permissions().set_microphone(2);
  ASSERT_EQ(p.t.invoke("request_microphone_permission"), Result<json>(nullptr));
  // This call also gives a prompt queued by the request time to show, so the unchanged count below
  // means that none was queued.
  ASSERT_EQ(p.t.invoke("microphone_permission_status"), Result<json>("denied"));
  EXPECT_EQ(p.permissions().prompts_shown(), 1);
}

TEST(AccessibilityTrust, ThePromptingCheckShowsThePromptOnlyWhenNotTrusted) {
  PermissionApp p;
  auto& desktop = native::SimDesktop::instance();
  EXPECT_EQ(p.t.invoke("request_accessibility_trust"), Result<json>(true));
  EXPECT_EQ(p.t.invoke("is_accessibility_trusted"), Result<json>(true));
  EXPECT_EQ(desktop.trust_prompts(), 0);
  desktop.set_trusted(false);
  // The plain check reports the missing trust but must not prompt; the count stays at 0 until the
  // requesting command runs.
  EXPECT_EQ(p.t.invoke("is_accessibility_trusted"), Result<json>(false));
  EXPECT_EQ(desktop.trust_prompts(), 0);
  EXPECT_EQ(p.t.invoke("request_accessibility_trust"), Result<json>(false));
  EXPECT_EQ(desktop.trust_prompts(), 1);
}

// The loop on an injected timer: checks and waits are recorded, trust can arrive during a wait.
struct RetryScript {
  std::vector<std::string> steps;
  // A negative value means trust never arrives. Otherwise it is the number of waits that must have
  // passed before a check succeeds, so 0 would grant the first check.
  int grant_after_waits = -1;
  int waits = 0;

  bool run(uint32_t attempts, std::chrono::milliseconds delay) {
    asio::io_context io;
    // The hooks capture this script by pointer, which holds because the loop has finished before
    // run returns.
    TrustRetry retry{[this] {
                       steps.push_back("check");
                       return grant_after_waits >= 0 && waits >= grant_after_waits;
                     },
                     [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
                       // The wait is recorded and returns at once, so a delay of 500 ms costs the
                       // test no time.
                       steps.push_back("wait " + std::to_string(d.count()));
                       ++waits;
                       co_return;
                     }};
    auto done = asio::co_spawn(io, is_accessibility_trusted_with_retry(attempts, delay, retry), asio::use_future);
    // Returns once the coroutine has completed, so the future is ready and get does not block.
    // With no other thread running this context, calling get first would wait forever.
    io.run();
    return done.get();
  }
};

TEST(AccessibilityRetry, ChecksWaitsBetweenAttemptsAndLogsTheOutcome) {
  testing::LogCapture log("corvale::commands::permissions", spdlog::level::info);
  RetryScript untrusted;
  EXPECT_FALSE(untrusted.run(3, std::chrono::milliseconds(500)));
  // Three attempts have only two waits: nothing is waited for after the last check.
  EXPECT_EQ(untrusted.steps, (std::vector<std::string>{"check", "wait 500", "check", "wait 500", "check"}));
  EXPECT_EQ(log.at(spdlog::level::warn),
            std::vector<std::string>{"Accessibility permission check failed after 3 attempts"});

  log.clear();
  RetryScript granted;
  // The checks after 0 and 1 waits fail and the one after 2 succeeds. That gives check, wait,
  // check, wait, check: five steps, with success on attempt 3.
  granted.grant_after_waits = 2;
  EXPECT_TRUE(granted.run(3, std::chrono::milliseconds(500)));
  EXPECT_EQ(granted.steps.size(), 5u);
  EXPECT_EQ(log.at(spdlog::level::info), std::vector<std::string>{"Accessibility permission verified on attempt 3"});
  EXPECT_TRUE(log.at(spdlog::level::warn).empty());

  log.clear();
  RetryScript none;
  // With zero attempts nothing is checked, not even once; the answer is false and the warning is
  // still logged.
  EXPECT_FALSE(none.run(0, std::chrono::milliseconds(500)));
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(log.at(spdlog::level::warn),
            std::vector<std::string>{"Accessibility permission check failed after 0 attempts"});
}

// A check can block on the desktop's accessibility bus for seconds: it runs on the caller's (the
// task's) thread, never on an io thread that every connection of the bridge shares.
TEST(AccessibilityRetry, ChecksAndWaitsRunOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> seen;
  EXPECT_TRUE(run_trust_retry_here(3, std::chrono::milliseconds(1), [&] {
    seen.push_back(std::this_thread::get_id());
    // The entry is added before the comparison, so the third check is the first to return true,
    // just within the three attempts allowed.
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, std::vector<std::thread::id>(3, caller));
  EXPECT_FALSE(run_trust_retry_here(2, std::chrono::milliseconds(1), [] { return false; }));
}

TEST(AccessibilityRetry, TheCommandAnswersAndRefusesBadArguments) {
  PermissionApp p;
  EXPECT_EQ(p.t.invoke("is_accessibility_trusted_with_retry", {{"maxAttempts", 2}, {"delayMs", 1}}),
            Result<json>(true));
  native::SimDesktop::instance().set_trusted(false);
  EXPECT_EQ(p.t.invoke("is_accessibility_trusted_with_retry", {{"maxAttempts", 2}, {"delayMs", 1}}),
            Result<json>(false));
  // 4294967296 is 2^32, one more than a 32-bit unsigned count can hold. It and the negative
  // numbers are integers out of range, hence "invalid value"; the fraction below is refused as
  // "invalid type".
  for (json bad : {json{{"maxAttempts", -1}, {"delayMs", 0}}, json{{"maxAttempts", 4294967296}, {"delayMs", 0}},
                   json{{"maxAttempts", 1}, {"delayMs", -5}}}) {
    auto refused = p.t.invoke("is_accessibility_trusted_with_retry", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message.find("invalid value"), std::string::npos) << refused.error().message;
  }
  auto fractional = p.t.invoke("is_accessibility_trusted_with_retry", {{"maxAttempts", 1.5}, {"delayMs", 0}});
  ASSERT_FALSE(fractional);
  EXPECT_NE(fractional.error().message.find("invalid type"), std::string::npos) << fractional.error().message;
}

TEST(AccessibilitySettings, OpensTheFirstAddressAndReportsTheLastStartFailure) {
  PermissionApp p;
  EXPECT_EQ(p.t.invoke("open_accessibility_settings"), Result<json>(nullptr));
  // One record only: the first address started, so the later fallbacks were not tried.
  ASSERT_EQ(p.launcher().records().size(), 1u);
  EXPECT_EQ(p.launcher().records()[0].argv,
            (std::vector<std::string>{
                "open", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
  p.launcher().fail_with("No such file or directory");
  auto failed = p.t.invoke("open_accessibility_settings");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to open System Settings: No such file or directory");

  // The three attempts in order, the last one answering.
  struct Counting final : native::Launcher {
    std::vector<std::vector<std::string>> tried;
    Result<> open_url(const std::string&) override { return fail("unused"); }
    Result<> spawn(const std::vector<std::string>& argv) override {
      tried.push_back(argv);
      // The call is recorded before the size is tested, so calls 1 and 2 fail and call 3 succeeds.
      // Clearing the list starts the count again.
      if (tried.size() < 3) return fail("attempt {} failed", tried.size());
      return {};
    }
  } counting;
  // The true flag selects the System Settings route, with two addresses and then the application
  // by name; false selects a tool by the desktop's name.
  ASSERT_TRUE(open_accessibility_settings(counting, true));
  ASSERT_EQ(counting.tried.size(), 3u);
  EXPECT_EQ(counting.tried[1][1], "x-apple.systempreferences:com.apple.Settings.PrivacySecurity.extension");
  EXPECT_EQ(counting.tried[2], (std::vector<std::string>{"open", "-a", "System Settings"}));
  counting.tried.clear();
  // The list was just cleared, so this launch counts as attempt 1 and fails. GNOME has a single
  // tool and no fallback, so that failure is the answer.
  EXPECT_EQ(open_accessibility_settings(counting, false, "GNOME").error().message,
            "Failed to open the desktop's settings: attempt 1 failed");
  EXPECT_EQ(counting.tried, (std::vector<std::vector<std::string>>{{"gnome-control-center", "universal-access"}}));
  // A desktop without a known settings tool starts nothing.
  counting.tried.clear();
  auto unknown = open_accessibility_settings(counting, false, "X-Cinnamon");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "Failed to open the desktop's settings: no settings tool is known for this desktop");
  EXPECT_TRUE(counting.tried.empty());
}

TEST(SystemAudio, AvailabilityAndPermissionFollowTheSystemsTapSupport) {
  PermissionApp p;
  auto& sim = native::screen_capture::SimSystemAudio::instance();
  sim.reset();
  EXPECT_EQ(p.t.invoke("is_system_audio_available"), Result<json>(true));
  EXPECT_EQ(p.t.invoke("request_system_audio_permission"), Result<json>(true));
  EXPECT_EQ(sim.running_taps(), 0);  // the throw-away tap is gone again
  sim.fail_start(true);              // the user refused: the check still answers the version
  EXPECT_EQ(p.t.invoke("check_system_audio_permission"), Result<json>(true));
  EXPECT_EQ(p.t.invoke("request_system_audio_permission"), Result<json>(false));
  sim.reset();
  sim.set_taps_supported(false);  // below 14.2: all false, no tap made
  for (const char* cmd :
       {"is_system_audio_available", "check_system_audio_permission", "request_system_audio_permission"})
    EXPECT_EQ(p.t.invoke(cmd), Result<json>(false)) << cmd;
  // The reset above also cleared the count from the taps built earlier in this case.
  EXPECT_EQ(sim.taps_built(), 0);
  // Only EXPECT checks precede this line, so a failed one does not skip the reset.
  sim.reset();
}

TEST(SystemAudio, OnLinuxTheCommandsAskTheSoundServer) {
  // Back to the simulated tap however the test ends, for the tests after it in this process.
  struct SimulatedAfter {
    ~SimulatedAfter() { native::screen_capture::SimSystemAudio::instance().reset(); }
  } simulated_after;
  testing::TestApp t{{.platform = host::Platform::Linux}};
  auto manager = testing::recording_manager(t.app());  // chooses the platform's tap
  {
    testing::PulseServer server;
    ASSERT_TRUE(server.wait_ready());
    // Polled because the connection to the sound server may take a moment. Once it answers true,
    // the other two commands are asked just once.
    EXPECT_TRUE(testing::eventually([&] { return t.invoke("is_system_audio_available") == Result<json>(true); }));
    EXPECT_EQ(t.invoke("check_system_audio_permission"), Result<json>(true));
    EXPECT_EQ(t.invoke("request_system_audio_permission"), Result<json>(true));
  }
  // The first server was destroyed at the end of the block above, so from here the commands must
  // stop reporting it.
  testing::PulseServer nobody(false);
  // Polled again, since the loss of the first server may not be noticed at once.
  EXPECT_TRUE(testing::eventually([&] { return t.invoke("is_system_audio_available") == Result<json>(false); }));
  EXPECT_EQ(t.invoke("check_system_audio_permission"), Result<json>(false));
  EXPECT_EQ(t.invoke("request_system_audio_permission"), Result<json>(false));
}

}  // namespace
}  // namespace corvale::commands
