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
