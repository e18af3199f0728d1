#pragma once
// The recording companion: the overlay's state machine and the guards that keep settings from
// changing under a running visit.
//
// The state machine itself is not built yet. What other modules need of it is the interface
// `CompanionAccess`, which the companion registers as managed state once it exists. Until it is
// registered, callers count the companion as never rehearsing: the microphone level preview is
// refused ("Microphone preview is only available in the walkthrough."), stopping a preview takes
// no companion lock, and no snapshot is refreshed.
//
// Lock order: the companion mutex comes before the user session's lock and the recording
// manager's locks (the preview commands hold it across their call into the recording manager).
#include <mutex>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::companion {

// Fails with "Finish the active visit before changing recording settings." while the user
// session holds a recording context; succeeds otherwise, also when no session is registered.
Result<> ensure_idle(host::App& app);

class CompanionAccess {
 public:
  virtual ~CompanionAccess() = default;
  // The companion mutex.
  virtual std::unique_lock<std::mutex> lock() = 0;
  // Read with the mutex held.
  virtual bool rehearsing() const = 0;
  // Rebuilds and emits the companion snapshot; called without the companion mutex held.
  virtual void refresh(host::App& app) = 0;
};

}  // namespace corvale::companion
