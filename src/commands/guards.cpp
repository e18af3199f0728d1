/*
 * Asks for the current user's id and turns its absence into an error, each function building on
 * the one above it.
 */
#include "commands/guards.h"

#include "host/app.h"

namespace corvale::commands::guards {

Result<std::string> signed_in_user_id(const SignedInUser& user) {
  auto id = user.get_user_id();
  if (!id) return fail("No user logged in");
  return std::move(*id);
}

Result<std::string> ensure_signed_in_user(host::App& app) {
  auto session = app.try_state<corvale::user_session::UserSession>();
  // An app without a session fails like a signed-out one; the next line replaces either text with
  // the longer one.
  auto id = session ? signed_in_user_id(SessionUser(*session)) : Result<std::string>(fail("No user logged in"));
  if (!id) return fail("Authentication required: No user logged in");
  return id;
}

Result<> ensure_signed_in(host::App& app) {
  if (auto user = ensure_signed_in_user(app); !user) return std::unexpected(user.error());
  return {};
}

}  // namespace corvale::commands::guards
