/*
 * Answers get_user_id() with whatever the test stored in user, empty until it is set.
 */
#pragma once
#include <optional>
#include <string>

#include "commands/signed_in_user.h"

namespace corvale::fakes {

struct SignedInUser : commands::SignedInUser {
  std::optional<std::string> user;
  std::optional<std::string> get_user_id() const override { return user; }
};

}  // namespace corvale::fakes
