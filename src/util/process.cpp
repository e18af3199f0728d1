#include "util/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>  // environ

#include <cstring>
#include <mutex>
#include <system_error>

namespace corvale::process {
namespace {

std::mutex args_mu;
std::vector<std::string>& args_storage() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void set_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(args_mu);
  args_storage() = std::move(args);
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(args_mu);
  return args_storage();
}

std::optional<std::filesystem::path> current_executable() {
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
  }();
  return path;
}

Result<pid_t> spawn_detached_io(const std::vector<std::string>& argv, SpawnOptions options) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!options.keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = options.search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                               : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("Failed to start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

}  // namespace corvale::process
