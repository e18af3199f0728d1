/*
 * Binds two command names to the app_lifecycle functions that do the work, and passes their
 * results and errors back to the page as they come.
 */
#include "commands/lifecycle.h"

#include "host/app.h"
#include "host/ipc.h"
#include "shell/app_lifecycle/build_identity.h"
#include "shell/app_lifecycle/restart.h"

namespace corvale::commands {

void register_lifecycle_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.direct("get_build_identity", []() -> Result<host::Answer> { return app_lifecycle::get_build_identity(); });
  t.direct(
      "restart_current_app",
      [](host::App& app, bool resume_setup) { return app_lifecycle::restart_current_app(app, resume_setup); }, AppRef{},
      Arg<bool>{"resumeSetup"});
}

}  // namespace corvale::commands
