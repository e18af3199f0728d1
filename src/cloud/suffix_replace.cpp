/*
 * Swaps inserted text by having a native call select it before the caret, then pasting over that
 * selection; nothing is pasted unless the selection succeeded.
 */
#include "cloud/suffix_replace.h"

#include <chrono>

#include "delivery/main_thread_jobs.h"
#include "native/ax_helpers.h"

namespace corvale::cloud_dictation {

bool replace_verified_suffix_at_focus(host::App& app, int32_t pid, const std::string& inserted,
                                      const std::string& replacement) {
  if (inserted.empty() || replacement.empty() || inserted == replacement) return false;
  const int32_t frontmost = native::cv_frontmost_pid();
  // Zero or less is refused separately, or a caller's pid of 0 would match a frontmost answer of
  // 0.
  if (frontmost <= 0 || frontmost != pid) return false;
  if (inserted.find('\0') != std::string::npos) return false;  // cannot reach the native call whole
  if (!native::cv_select_verified_suffix_before_caret(pid, inserted.c_str())) return false;
  return main_thread_jobs::paste_on_main_thread_and_wait(app, replacement, std::chrono::seconds(2));
}

}  // namespace corvale::cloud_dictation
