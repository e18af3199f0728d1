/*
 * A settable user for guard tests; get_user_id answers nothing until user is filled.
 */
#pragma once
#include <optional>
#include <string>

#include "commands/guards.h"

namespace corvale::fakes {

struct SignedInUser : commands::guards::SignedInUser {
  std::optional<std::string> user;
  std::optional<std::string> get_user_id() const override { return user; }
};

}  // namespace corvale::fakes
