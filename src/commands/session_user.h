#pragma once
// The signed-in user as the notes and offline-password commands see it, read from the user
// session at the moment of each call.
#include <optional>
#include <string>

#include "commands/signed_in_user.h"
#include "managers/user_session.h"

namespace corvale::commands {

class SessionUser final : public SignedInUser {
 public:
  explicit SessionUser(const managers::user_session::UserSession& session) : session_(session) {}
  std::optional<std::string> get_user_id() const override { return session_.get_user_id(); }

 private:
  const managers::user_session::UserSession& session_;
};

}  // namespace corvale::commands
