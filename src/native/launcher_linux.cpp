/*
 * Starts programs detached and sees to it that each child is waited for, so that none lingers as a
 * zombie. Plain opening goes through spawn and forgets the child. Confirmed opening polls the
 * child itself and passes it to the background waiter only if it is still running when the polling
 * stops.
 */
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "native/launcher.h"
#include "util/process.h"

namespace corvale::native {
namespace {

// Reaps the child when it ends; the waiter holds nothing but the pid.
void reap_in_background(pid_t pid) {
  // One thread blocks for each child until it ends. It is detached so the caller need not join it,
  // and waitpid is repeated when a signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

constexpr auto kConfirmStep = std::chrono::milliseconds(20);

}  // namespace

Result<> LinuxLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to start");
  auto started = process::spawn_detached_io(argv, {.search_path = true, .keep_stderr = false});
  if (!started) return std::unexpected(started.error());
  reap_in_background(*started);
  return {};
}

Result<> LinuxLauncher::open_url(const std::string& url) { return spawn({opener_, url}); }

Result<> LinuxLauncher::open_url_confirmed(const std::string& url, std::chrono::milliseconds grace,
                                           const std::function<bool()>& keep_waiting) {
  auto started = process::spawn_detached_io({opener_, url}, {.search_path = true, .keep_stderr = false});
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    int status = 0;
    // WNOHANG makes this return 0 while the opener is still running.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail("{} failed ({})", opener_, process::describe_wait_status(status));
    }
    if (done < 0 && errno != EINTR) return {};  // reaped elsewhere: nothing more to learn
    // Tested after the status, so even a grace of zero looks at the child once. Being told to stop
    // waiting counts as opened, just like reaching the deadline.
    if (std::chrono::steady_clock::now() >= deadline || (keep_waiting && !keep_waiting())) break;
    std::this_thread::sleep_for(kConfirmStep);
  }
  // The opener has not been reaped yet, so the background waiter must take it over.
  reap_in_background(pid);
  return {};
}

}  // namespace corvale::native
