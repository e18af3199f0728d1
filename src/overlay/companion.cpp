#include "overlay/companion.h"

#include "host/app.h"
#include "managers/user_session.h"

namespace corvale::companion {

Result<> ensure_idle(host::App& app) {
  auto session = app.try_state<managers::user_session::UserSession>();
  if (session && session->recording_context())
    return fail("Finish the active visit before changing recording settings.");
  return {};
}

}  // namespace corvale::companion

namespace corvale::companion {

void report(host::App& app, std::string_view state) {
  if (auto companion = app.try_state<CompanionAccess>()) companion->report(app, state);
}

Result<> report_recording_error(host::App& app, const managers::user_session::OperationContext& context,
                                std::string_view message) {
  auto companion = app.try_state<CompanionAccess>();
  if (!companion) return fail("The companion is not available");
  return companion->report_recording_error(app, context, message);
}

}  // namespace corvale::companion
