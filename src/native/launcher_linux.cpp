#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "native/launcher.h"

extern char** environ;

namespace corvale::native {

Result<> LinuxLauncher::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to start");
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("Failed to start {}: {}", argv[0], std::strerror(rc));
  // Reap the child when it ends; the waiter holds nothing but the pid.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

Result<> LinuxLauncher::open_url(const std::string& url) { return spawn({"xdg-open", url}); }

}  // namespace corvale::native
