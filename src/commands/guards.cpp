#include "commands/guards.h"

#include "host/app.h"

namespace corvale::commands::guards {

Result<std::string> signed_in_user_id(const SignedInUser& user) {
  auto id = user.get_user_id();
  if (!id) return fail("No user logged in");
  return std::move(*id);
}

Result<> ensure_signed_in(host::App& app) {
  auto session = app.try_state<managers::user_session::UserSession>();
  if (!session || !signed_in_user_id(SessionUser(*session))) return fail("Authentication required: No user logged in");
  return {};
}

}  // namespace corvale::commands::guards
