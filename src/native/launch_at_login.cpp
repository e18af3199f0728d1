/*
 * Chooses the login registration for the app's platform on first use and keeps it in the app's
 * state, where later calls find it.
 */
#include "native/launch_at_login.h"

#include "host/app.h"

namespace corvale::native {

Result<std::shared_ptr<LaunchAtLogin>> launch_at_login(host::App& app) {
  if (auto held = app.try_state<LaunchAtLogin>()) return held;
  std::shared_ptr<LaunchAtLogin> made;
  if (app.platform() == host::Platform::Sim) {
    made = std::make_shared<SimLaunchAtLogin>();
  } else {
    auto path = XdgLaunchAtLogin::entry_path(app.context().identifier);
    if (!path) return std::unexpected(path.error());
    made = std::make_shared<XdgLaunchAtLogin>(*path);
  }
  app.manage(made);
  // Read back from the app, so the caller gets the instance it holds.
  return app.try_state<LaunchAtLogin>();
}

}  // namespace corvale::native
