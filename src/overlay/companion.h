#pragma once
// The recording companion: the overlay's state machine and the guards that keep settings from
// changing under a running visit.
//
// Seam: the companion itself is built by its own issue and registers a CompanionAccess as
// managed state. Until then report() does nothing and report_recording_error() answers
// "The companion is not available".
#include <mutex>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
}
namespace corvale::managers::user_session {
struct OperationContext;
}

namespace corvale::companion {

// What other modules need of the companion, registered as managed state by its owner.
// Without it the companion counts as never rehearsing and nothing is refreshed or shown.
class CompanionAccess {
 public:
  virtual ~CompanionAccess() = default;
  // The companion mutex.
  virtual std::unique_lock<std::mutex> lock() = 0;
  // Read with the mutex held.
  virtual bool rehearsing() const = 0;
  // Rebuilds and emits the companion snapshot.
  virtual void refresh(host::App& app) = 0;
  // Records a new overlay state ("inserted", "sent", "copied", "idle", ...), then refreshes.
  virtual void report(host::App& app, std::string_view state) = 0;
  // Shows a recording or output error for that operation; "Recording is no longer current" for
  // a stale context.
  virtual Result<> report_recording_error(host::App& app, const managers::user_session::OperationContext& context,
                                          std::string_view message) = 0;
};

// Fails with "Finish the active visit before changing recording settings." while the user
// session holds a recording context; succeeds otherwise, also when no session is registered.
Result<> ensure_idle(host::App& app);

void report(host::App& app, std::string_view state);
Result<> report_recording_error(host::App& app, const managers::user_session::OperationContext& context,
                                std::string_view message);

}  // namespace corvale::companion
