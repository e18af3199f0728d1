/*
 * Binds three front-end command names to routines declared elsewhere. The two recording commands
 * answer with an empty success once their routine returns, while the update check hands back its
 * own result and so can answer with an error.
 */
#include "commands/operation.h"

#include "host/app.h"
#include "shell/app_lifecycle/events.h"
#include "dictation/current_operation.h"

namespace corvale::commands {

void register_operation_commands(host::CommandTable& t) {
  using host::ipc::AppRef;
  t.direct(
      "cancel_operation",
      [](host::App& app) -> Result<> {
        current_operation::cancel_current_operation(app);
        return {};
      },
      AppRef{});
  t.direct(
      "finish_recording",
      [](host::App& app) -> Result<> {
        current_operation::finish_recording(app);
        return {};
      },
      AppRef{});
  t.direct(
      "trigger_update_check", [](host::App& app) -> Result<> { return app_lifecycle::trigger_update_check(app); },
      AppRef{});
}

}  // namespace corvale::commands
