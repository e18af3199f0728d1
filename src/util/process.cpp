#include "util/process.h"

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
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace corvale::process
