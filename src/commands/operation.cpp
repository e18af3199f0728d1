#include "commands/operation.h"

#include "app_lifecycle/events.h"
#include "host/app.h"
#include "log.h"
#include "utils.h"

namespace corvale::commands {
namespace {

auto logger() { return log::get("corvale_app_lib::commands"); }

}  // namespace

void finish_recording(host::App&) {
  logger()->info("finish_recording called from overlay");
  // Not connected yet: the recording manager and the transcribe action join here. Then, when
  // AudioRecordingManager::is_recording() (logged as "Audio manager is_recording: {}"), the
  // "transcribe" action's stop(app, active_binding_id() or "transcribe", "finished_from_controls")
  // runs, and utils::clear_toggle_states(app) follows. Until then nothing can be recording.
  logger()->debug("No active recording, nothing to finish");
}

void register_operation_commands(host::CommandTable& t) {
  using host::ipc::AppRef;
  t.direct(
      "cancel_operation",
      [](host::App& app) -> Result<> {
        utils::cancel_current_operation(app);
        return {};
      },
      AppRef{});
  t.direct(
      "finish_recording",
      [](host::App& app) -> Result<> {
        finish_recording(app);
        return {};
      },
      AppRef{});
  t.direct(
      "trigger_update_check", [](host::App& app) -> Result<> { return app_lifecycle::trigger_update_check(app); },
      AppRef{});
}

}  // namespace corvale::commands
