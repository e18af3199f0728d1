#pragma once
// The five Smart Pull / Smart Push commands: a scan and a push for the main window, the overlay's
// two buttons (they scan, then hand the snapshot to the main window through an event) and the
// relay by which the main window tells the overlay how Smart Pull goes.
//
// Threads: the scanning and pushing commands are tasks; their work blocks a thread of the
// runtime's pool until it ends (emr/bridge.h). notify_emr_context_status is direct. No lock is
// taken here.
//
// Guards, in this order: a signed-in user (UserSession::get_user_id), then privacy mode off:
//   capture_emr_snapshot        "Sign in to use Smart Pull and Smart Push."
//                               "Smart Pull and Smart Push are disabled while Privacy Mode is on."
//   push_emr_fields,            "Sign in to use Smart Push."
//   request_overlay_smart_push  "Smart Push is disabled while Privacy Mode is on."
//   request_overlay_smart_pull  "Sign in to use Smart Pull."
//                               "Smart Pull is disabled while Privacy Mode is on."
// Work that ends abnormally: "Failed to scan EMR window: {}", "Failed to push fields to EMR: {}".
// Otherwise the bridge's own error texts pass through unchanged.
//
// Events, to every window, keys in order: "emr-context-status" (EmrContextStatusPayload),
// "emr-overlay-pull-requested" and "emr-overlay-push-requested" (EmrWindowSnapshot). A failed
// emit never fails a command.
#include <optional>
#include <string>
#include <vector>

#include "emr/emr_bridge.h"
#include "host/ipc.h"
#include "util/result.h"

namespace corvale::commands::emr {

struct EmrContextStatusPayload {
  bool attached = false;
  std::optional<std::string> label = {};
  bool pulling = false;
  std::optional<std::string> error = {};
  // {"attached", "label", "pulling", "error"} in this order.
  host::Answer to_json() const;
};

Result<host::Answer> capture_emr_snapshot(host::App& app);
Result<host::Answer> push_emr_fields(host::App& app, const std::string& snapshot_id,
                                     const std::string& expected_window_title,
                                     const std::vector<emr_bridge::EmrFieldFill>& fills);
Result<host::Answer> request_overlay_smart_pull(host::App& app);
Result<host::Answer> request_overlay_smart_push(host::App& app);
void notify_emr_context_status(host::App& app, const EmrContextStatusPayload& status);

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::emr
