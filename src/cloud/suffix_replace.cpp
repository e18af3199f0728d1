#include "cloud/suffix_replace.h"

#include <chrono>

#include "delivery/insertion_jobs.h"
#include "native/ax_helpers.h"
#include "util/channel.h"

namespace corvale::cloud_dictation {

bool replace_verified_suffix_at_focus(host::App& app, int32_t pid, const std::string& inserted,
                                      const std::string& replacement) {
  if (inserted.empty() || replacement.empty() || inserted == replacement) return false;
  const int32_t frontmost = native::cv_frontmost_pid();
  if (frontmost <= 0 || frontmost != pid) return false;
  if (inserted.find('\0') != std::string::npos) return false;  // cannot reach the native call whole
  if (!native::cv_select_verified_suffix_before_caret(pid, inserted.c_str())) return false;
  auto [reply, answer] = util::make_channel<bool>();
  if (!actions::paste_on_main_thread(app, replacement, std::move(reply))) return false;
  bool pasted = false;
  return answer.recv_timeout(std::chrono::seconds(2), pasted) == util::RecvStatus::Ok && pasted;
}

}  // namespace corvale::cloud_dictation
