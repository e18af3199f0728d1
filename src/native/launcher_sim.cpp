/*
 * Records each URL or program it is asked for and starts nothing; one mutex lets records be read
 * while other threads launch.
 */
#include "native/launcher.h"

namespace corvale::native {

Result<> SimLauncher::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  // A scripted failure adds no record, so records() holds only requests that succeeded.
  if (!failure_.empty()) return fail(failure_);
  records_.push_back({"url", url, {}});
  return {};
}

Result<> SimLauncher::spawn(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return fail(failure_);
  records_.push_back({"process", "", argv});
  return {};
}

std::vector<LaunchRecord> SimLauncher::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void SimLauncher::fail_with(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

}  // namespace corvale::native
