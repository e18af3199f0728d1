#pragma once
// The commands of the held clip and the raw swap:
//   retry_pending_dictation (task)     the held clip uploaded again; answers the final text,
//                                      which also goes to the clipboard (not pasted, not kept
//                                      as the last note, no event)
//   has_pending_dictation_retry        whether a clip is held and younger than 900 s
//   discard_pending_dictation          drops the held clip; null
//   use_raw_last_dictation (task)      the raw words of the last polished batch dictation: kept as
//                                      the user's last note, then put in place of the polished
//                                      text at the caret ("replaced") or on the clipboard
//                                      ("copied"); the companion is refreshed
// Threads: the task bodies block a pool thread: the retry on its upload, use-raw on the
// replacement, which waits up to 2 s for a paste job on the main thread (a direct command, on
// the main thread, would block the very job it waits for). Pasteboard writes are posted to the
// main thread and waited for.
// Errors: "Not signed in.", "No saved recording to retry.", the upload's error text (without the
// "OFFLINE_PENDING: " prefix), "No recent cleaned dictation available.", and kRawCopyFailed when
// the raw text could not reach the clipboard.
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
class CommandTable;
}  // namespace corvale::host

namespace corvale::commands::cloud_dictation {

inline constexpr std::string_view kNotSignedIn = "Not signed in.";
inline constexpr std::string_view kNoRecentCleaned = "No recent cleaned dictation available.";
inline constexpr std::string_view kRawCopyFailed =
    "Could not copy the raw dictation to the clipboard. Use Copy Last Scribe from the tray to recover it.";

Result<std::string> retry_pending_dictation(host::App& app);
bool has_pending_dictation_retry(host::App& app);
void discard_pending_dictation(host::App& app);
Result<std::string> use_raw_last_dictation(host::App& app);

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::cloud_dictation
