/*
 * Forwards three requests to routines that are registered as managed state, looking the state up
 * anew at each call. An empty std::function is treated as absent too, since calling one would
 * throw. The shared pointer from installed keeps the controls alive during the call.
 */
#include "shell/operation_controls.h"

#include "host/app.h"
#include "util/log.h"

namespace corvale::operation_controls {
namespace {

auto logger() { return log::get("corvale::shell::operation_controls"); }

std::shared_ptr<OperationControls> installed(host::App& app, std::string_view what) {
  auto controls = app.try_state<OperationControls>();
  if (!controls) logger()->warn("{}: the operation controls are not installed", what);
  return controls;
}

}  // namespace

void cancel_current_operation(host::App& app) {
  if (auto c = installed(app, "cancel"); c && c->cancel_current_operation) c->cancel_current_operation(app);
}

void finish_recording(host::App& app) {
  if (auto c = installed(app, "finish"); c && c->finish_recording) c->finish_recording(app);
}

Result<std::string> copy_last_scribe(host::App& app) {
  auto c = installed(app, "copy last scribe");
  if (!c || !c->copy_last_scribe) return fail(std::string(kNotInstalled));
  return c->copy_last_scribe(app);
}

}  // namespace corvale::operation_controls
