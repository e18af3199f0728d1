// The page's operation context, carried in every operation-scoped call.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "identity/user_session.h"

using corvale::user_session::OperationContext;

FUZZ_TARGET(data) {
  if (auto c = OperationContext::parse(data)) {
    // What was read is written as the same context.
    auto again = OperationContext::parse(c->to_json().dump());
    if (!again || !(*again == *c)) __builtin_trap();
  }
  return 0;
}
