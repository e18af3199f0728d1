/*
 * Keeps the registration as a flag in memory; one mutex guards it together with the call count and
 * the scripted errors.
 */
#include "native/launch_at_login.h"

namespace corvale::native {

Result<bool> SimLaunchAtLogin::is_enabled() {
  std::lock_guard l(mu_);
  ++calls_;
  if (query_error_) return fail(*query_error_);
  return enabled_;
}

Result<> SimLaunchAtLogin::disable() {
  std::lock_guard l(mu_);
  ++calls_;
  // Returns before the flag changes, so a failed disable leaves the registration in place. The
  // error repeats until fail_disable is given none.
  if (disable_error_) return fail(*disable_error_);
  enabled_ = false;
  return {};
}

bool SimLaunchAtLogin::enabled() const {
  std::lock_guard l(mu_);
  return enabled_;
}
int SimLaunchAtLogin::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
void SimLaunchAtLogin::fail_query(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  query_error_ = std::move(message);
}
void SimLaunchAtLogin::fail_disable(std::optional<std::string> message) {
  std::lock_guard l(mu_);
  disable_error_ = std::move(message);
}

}  // namespace corvale::native
