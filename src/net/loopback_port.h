#pragma once
// A loopback TCP port that is free at this moment: the system picks one for 127.0.0.1:0 and the
// socket is closed again, so another program may take it before the caller does. Any thread.
#include <cstdint>

#include "util/result.h"

namespace corvale::net {

// Fails with the system's text.
Result<uint16_t> free_loopback_port();

}  // namespace corvale::net
