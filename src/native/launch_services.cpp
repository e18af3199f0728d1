/*
 * Holds the process-wide platform services, simulated until others are installed, with the default
 * file operations implementations inherit and a helper that runs a program to its end.
 */
#include "native/launch_services.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/process.h"

namespace corvale::native {
namespace {

std::mutex g_mu;
// Call with g_mu held: the reference is to the shared pointer itself, which
// install_launch_services overwrites.
std::shared_ptr<LaunchServices>& installed() {
  static std::shared_ptr<LaunchServices> services = std::make_shared<SimLaunchServices>();
  return services;
}

}  // namespace

std::optional<std::filesystem::path> LaunchServices::home() const {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return std::filesystem::path(h);
}

bool LaunchServices::is_writable(const std::filesystem::path& folder) const {
  return ::access(folder.c_str(), W_OK) == 0;
}

std::error_code LaunchServices::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  // Success leaves here too, with an empty code; only a rename across file systems goes on to
  // copy.
  if (ec != std::errc::cross_device_link) return ec;
  // Another volume: copy whole, then drop the original; a half copy is removed again.
  ec.clear();
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  // Keeps the clean-up's own errors out of ec, so the caller sees why the copy failed.
  std::error_code ignored;
  if (ec) {
    std::filesystem::remove_all(to, ignored);
    return ec;
  }
  // The copy is complete by now, so the move counts as done even if the original cannot be fully
  // removed.
  std::filesystem::remove_all(from, ignored);
  return {};
}

Result<int> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to run");
  auto pid = process::spawn_detached_io(argv, {.search_path = false, .keep_stderr = true});
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // A signal handler can interrupt the wait while the child still runs, so EINTR waits again.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("Failed to wait for {}: {}", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is reported as shells do: SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

LaunchServices& launch_services() {
  std::lock_guard l(g_mu);
  return *installed();
}

void install_launch_services(std::shared_ptr<LaunchServices> services) {
  std::lock_guard l(g_mu);
  installed() = services ? std::move(services) : std::make_shared<SimLaunchServices>();
}

}  // namespace corvale::native
