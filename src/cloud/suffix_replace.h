#pragma once
// Puts a replacement in place of text that this program inserted, at the caret of the
// application it went to: used to swap a polished dictation for its raw words and back. It acts
// only when that application is still frontmost and its field really holds the inserted text
// just before the caret; every refusal and failure is the answer false, and the field is left as
// the user sees it. Threads: any thread but the main one; it blocks for at most 2 s while the
// paste runs on the main thread.
#include <cstdint>
#include <string>

namespace corvale::host {
class App;
}

namespace corvale::cloud_dictation {

bool replace_verified_suffix_at_focus(host::App& app, int32_t pid, const std::string& inserted,
                                      const std::string& replacement);

}  // namespace corvale::cloud_dictation
