#pragma once
// What the tray's menu and the companion ask of the shelves above them: cancel whatever records
// or transcribes, finish the recording as the shortcut would, and copy the last note. The
// routines live up there (dictation/current_operation.h, the copy command of
// commands/clipboard.h); setup registers them as managed state, so the tray and the companion
// never include the dictation or the commands.
//
// Without them (an application built without setup, as some tests are) cancel and finish do
// nothing and copy answers kNotInstalled; each says so in the log.
// Threads: the caller's; each routine documents its own.
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::operation_controls {

inline constexpr std::string_view kNotInstalled = "Copy Last Scribe is not available";

struct OperationControls {
  std::function<void(host::App&)> cancel_current_operation;
  std::function<void(host::App&)> finish_recording;
  std::function<Result<std::string>(host::App&)> copy_last_scribe;
};

void cancel_current_operation(host::App& app);
void finish_recording(host::App& app);
Result<std::string> copy_last_scribe(host::App& app);

}  // namespace corvale::operation_controls
