#pragma once
// The one check of who is signed in, shared by every command that refuses to act for nobody.
//
// The notes and offline-password commands take a `SignedInUser` so that their tests can name the
// user without a session; `SessionUser` reads the real session at the moment of each call. The
// session answers none while nobody is signed in or a sign-out is under way. Nothing is cached:
// a sign-out between two calls is seen by the second.
//
// Any thread may ask. Each check takes the user session's lock for a moment, so none may be made
// from inside an action that the session runs under that lock.
//
// Error texts: "No user logged in" from `signed_in_user_id`; "Authentication required: No user
// logged in" from `ensure_signed_in` and `ensure_signed_in_user`, also when no user session is registered.
#include <optional>
#include <string>

#include "identity/user_session.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::commands::guards {

class SignedInUser {
 public:
  virtual ~SignedInUser() = default;
  virtual std::optional<std::string> get_user_id() const = 0;
};

class SessionUser final : public SignedInUser {
 public:
  explicit SessionUser(const corvale::user_session::UserSession& session) : session_(session) {}
  std::optional<std::string> get_user_id() const override { return session_.get_user_id(); }

 private:
  const corvale::user_session::UserSession& session_;
};

// The id of the user signed in now.
Result<std::string> signed_in_user_id(const SignedInUser& user);

// Refuses when the app has no user session or nobody is signed in.
Result<> ensure_signed_in(host::App& app);
// The same check, answering the id of the user signed in now.
Result<std::string> ensure_signed_in_user(host::App& app);

}  // namespace corvale::commands::guards
