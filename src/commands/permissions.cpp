/*
 * Answers the permission questions of the setup by asking the native layer, and adds two pieces of
 * logic of its own: a polling loop for Accessibility trust and a chain of attempts to open the
 * settings pane. The loop receives its check and its wait as functions, so it is tied to no
 * particular timer or thread. The retry command reaches it through clamp_delay and
 * run_trust_retry_here, which supplies a private event loop.
 */
#include "commands/permissions.h"

#include <future>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "host/app.h"
#include "host/ipc.h"
#include "native/accessibility.h"
#include "native/launcher.h"
#include "native/permissions.h"
#include "native/screen_capture.h"
#include "util/log.h"

namespace corvale::commands {
namespace {

namespace asio = boost::asio;

auto logger() { return log::get("corvale::commands::permissions"); }

constexpr const char* kAccessibilityAddresses[] = {
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
    "x-apple.systempreferences:com.apple.Settings.PrivacySecurity.extension",
};

// A delay in milliseconds that fits the timer's duration (an unsigned 64-bit count may not).
std::chrono::milliseconds clamp_delay(uint64_t ms) {
  // The largest millisecond count whose nanosecond form still fits a signed 64-bit integer:
  // 9,223,372,036,854. A request for 18,446,744,073,709,551,615 ms is cut to that, where a plain
  // cast would give -1.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMax)));
}

}  // namespace

std::string microphone_status_name(int status) {
  switch (status) {
    case 0: return "not_determined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "granted";
    default: return "unknown";
  }
}

// The parameters are taken by value because the coroutine's frame outlives the call that creates
// it; a reference to a caller's temporary would dangle at the first wait.
asio::awaitable<bool> is_accessibility_trusted_with_retry(uint32_t max_attempts, std::chrono::milliseconds delay,
                                                          TrustRetry retry) {
  // The counter is wider than max_attempts: at 4,294,967,295 attempts a 32-bit counter would wrap
  // to 0 and the loop would never end.
  for (uint64_t attempt = 1; attempt <= max_attempts; ++attempt) {
    if (retry.is_trusted()) {
      logger()->info("Accessibility permission verified on attempt {}", attempt);
      co_return true;
    }
    // With 3 attempts and a delay of 500 ms the checks come at about 0, 500 and 1000 ms, and a
    // failure is reported straight after the third.
    if (attempt < max_attempts) co_await retry.wait(delay);
  }
  logger()->warn("Accessibility permission check failed after {} attempts", max_attempts);
  co_return false;
}

bool run_trust_retry_here(uint32_t max_attempts, std::chrono::milliseconds delay, std::function<bool()> is_trusted) {
  asio::io_context here(1);
  auto ex = here.get_executor();
  // The closure, with its copy of the executor, lives in the loop's own TrustRetry, so it is still
  // there whenever a wait resumes.
  TrustRetry retry{std::move(is_trusted), [ex](std::chrono::milliseconds d) -> asio::awaitable<void> {
                     asio::steady_timer timer(ex, d);
                     co_await timer.async_wait(asio::use_awaitable);
                   }};
  auto done = asio::co_spawn(here, is_accessibility_trusted_with_retry(max_attempts, delay, std::move(retry)),
                             asio::use_future);
  // Must come before get(): no other thread runs this context, so waiting on the future first
  // would block for good. run() returns when the loop has finished, and get() then yields its
  // answer or rethrows what a check threw.
  here.run();
  return done.get();
}

Result<> open_accessibility_settings(native::Launcher& launcher, bool simulated_platform,
                                     std::string_view current_desktop) {
  if (!simulated_platform) {
    auto command = native::desktop_settings_command(native::DesktopSettingsPane::Accessibility, current_desktop);
    const auto failed = native::kOpenSettingsFailed.linux_desktop;
    if (!command) return fail("{}: {}", failed, native::kNoSettingsTool);
    auto started = launcher.spawn(*command);
    if (!started) return fail("{}: {}", failed, started.error().message);
    return {};
  }
  // Holds the latest attempt's failure; if all three fail, only the last one's message reaches the
  // user.
  Result<> last;
  for (const char* address : kAccessibilityAddresses) {
    last = launcher.spawn({"open", address});
    if (last) return {};
  }
  last = launcher.spawn({"open", "-a", "System Settings"});
  if (last) return {};
  return fail("{}: {}", native::kOpenSettingsFailed.sim, last.error().message);
}

void register_permission_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.direct(
      "microphone_permission_status",
      [](host::App& app) -> Result<std::string> {
        // Without an installed permission object the status is -1, which microphone_status_name
        // turns into "unknown".
        auto permission = app.try_state<native::MicrophonePermission>();
        return microphone_status_name(permission ? permission->status() : -1);
      },
      AppRef{});
  // Success means only that the request was accepted, and is also the answer when no permission
  // object is installed; the user's choice has to be read with microphone_permission_status.
  t.direct(
      "request_microphone_permission",
      [](host::App& app) -> Result<> {
        // The prompt comes up after this answers, as the platform queues it on the main thread.
        if (auto permission = app.try_state<native::MicrophonePermission>())
          app.post([permission] { permission->request(); });
        return {};
      },
      AppRef{});
  t.direct("is_accessibility_trusted", []() -> Result<bool> { return native::accessibility().is_trusted(); });
  t.direct("request_accessibility_trust",
           []() -> Result<bool> { return native::accessibility().is_trusted_with_prompt(); });
  t.task(
      "is_accessibility_trusted_with_retry",
      [](uint32_t max_attempts, uint64_t delay_ms) -> Result<bool> {
        return run_trust_retry_here(max_attempts, clamp_delay(delay_ms),
                                    [] { return native::accessibility().is_trusted(); });
      },
      Arg<uint32_t>{"maxAttempts"}, Arg<uint64_t>{"delayMs"});
  t.direct(
      "open_accessibility_settings",
      [](host::App& app) -> Result<> {
        auto launcher = app.try_state<native::Launcher>();
        if (!launcher)
          return fail("{}: the launcher is not installed", native::kOpenSettingsFailed.on(app.platform()));
        return open_accessibility_settings(*launcher, app.platform() == host::Platform::Sim, native::current_desktop());
      },
      AppRef{});
  t.direct("is_system_audio_available",
           []() -> Result<bool> { return native::screen_capture::screen_capture_is_available(); });
  t.direct("check_system_audio_permission",
           []() -> Result<bool> { return native::screen_capture::screen_capture_check_permission(); });
  t.direct("request_system_audio_permission",
           []() -> Result<bool> { return native::screen_capture::screen_capture_request_permission(); });
}

}  // namespace corvale::commands
