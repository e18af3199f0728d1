#pragma once
// What the notes and offline-password commands need of the user session: who is signed in at
// the moment of the call. The session answers none while nobody is signed in or a sign-out is
// under way.
#include <optional>
#include <string>

namespace corvale::commands {

class SignedInUser {
 public:
  virtual ~SignedInUser() = default;
  virtual std::optional<std::string> get_user_id() const = 0;
};

}  // namespace corvale::commands
