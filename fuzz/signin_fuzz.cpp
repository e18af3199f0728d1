// The browser sign-in: the request line the loopback listener reads from whoever connects, and
// the code exchange's answer.
#include "commands/desktop_auth.h"
#include "fuzz/input.h"

namespace da = corvale::commands::desktop_auth;

FUZZ_TARGET(data) {
  if (auto cb = da::parse_callback_query(data))
    if (cb->code.empty() || cb->state.empty()) __builtin_trap();
  (void)da::read_exchange_response(data);
  return 0;
}
