#pragma once
// The recording companion: the overlay's state machine and the guards that keep settings from
// changing under a running visit.
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::companion {

// Fails with "Finish the active visit before changing recording settings." while the user
// session holds a recording context; succeeds otherwise, also when no session is registered.
Result<> ensure_idle(host::App& app);

}  // namespace corvale::companion
