#include <sys/wait.h>

#include <thread>

#include "native/launcher.h"
#include "util/process.h"

namespace corvale::native {

Result<> LinuxLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to start");
  auto started = process::spawn_detached_io(argv, {.search_path = true, .keep_stderr = false});
  if (!started) return std::unexpected(started.error());
  pid_t pid = *started;
  // Reap the child when it ends; the waiter holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

Result<> LinuxLauncher::open_url(const std::string& url) { return spawn({"xdg-open", url}); }

}  // namespace corvale::native
