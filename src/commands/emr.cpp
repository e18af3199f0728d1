/*
 * Turns each page request into a guarded call on the EMR bridge, and the result into JSON. Apart
 * from the status relay, a command passes guard() before the bridge is looked up, so a refused
 * call never starts a scan or a push. Exceptions from the bridge become failed results here. The
 * two overlay commands also send the payload they return as an event, so the main window works
 * from the same snapshot. Nothing is kept between calls: the app holds the session, settings and
 * bridge, and a push names its snapshot by id.
 */
#include "commands/emr.h"

#include <exception>

#include "emr/bridge.h"
#include "host/app.h"
#include "identity/user_session.h"
#include "overlay/overlay_geometry.h"
#include "settings/settings_store.h"
#include "shell/app_lifecycle/events.h"
#include "util/log.h"

namespace corvale::host::ipc {
// Lets a command declare fills as an argument, as push_emr_fields does below. The specialisation
// has to come before the first use that would instantiate Reader for this type.
template <>
struct Reader<emr_bridge::EmrFieldFill> {
  static std::expected<emr_bridge::EmrFieldFill, std::string> read(const json& v) {
    return emr_bridge::fill_from_json(v);
  }
};
}  // namespace corvale::host::ipc

namespace corvale::commands::emr {
namespace {

using emr_bridge::EmrBridge;

auto logger() { return log::get("corvale::commands::emr"); }

struct GuardTexts {
  std::string_view signed_out;
  std::string_view privacy;
};
// capture_emr_snapshot serves pulling and pushing alike, so its texts name both; the other two
// sets name the one feature asked for.
constexpr GuardTexts kScanGuard{"Sign in to use Smart Pull and Smart Push.",
                                "Smart Pull and Smart Push are disabled while Privacy Mode is on."};
constexpr GuardTexts kPushGuard{"Sign in to use Smart Push.", "Smart Push is disabled while Privacy Mode is on."};
constexpr GuardTexts kPullGuard{"Sign in to use Smart Pull.", "Smart Pull is disabled while Privacy Mode is on."};

// A missing session object counts as signed out. With nobody signed in and privacy mode on, the
// caller gets the sign-in text, because the session is asked first. The answer describes the
// moment of the call; nothing is held afterwards.
Result<> guard(host::App& app, const GuardTexts& texts) {
  auto session = app.try_state<corvale::user_session::UserSession>();
  if (!session || !session->get_user_id()) return fail(std::string(texts.signed_out));
  if (settings::get_settings(app).privacy_mode_enabled) return fail(std::string(texts.privacy));
  return {};
}

// The caller gets a shared pointer, which keeps the bridge alive until its scan or push has ended.
Result<std::shared_ptr<EmrBridge>> bridge(host::App& app) {
  auto b = app.try_state<EmrBridge>();
  if (!b) return fail(std::string(emr_bridge::kStateUnavailable));
  return b;
}

// The scan as a unit of work that may end abnormally.
Result<emr_bridge::EmrWindowSnapshot> scan(host::App& app) {
  auto b = bridge(app);
  if (!b) return std::unexpected(b.error());
  try {
    return (*b)->capture_snapshot();
  } catch (const std::exception& e) {
    return fail("Failed to scan EMR window: {}", e.what());
  } catch (...) {
    return fail("Failed to scan EMR window: unknown failure");
  }
}

// A failure ends here as a warning with the event's name, so callers have no result to check.
void emit(host::App& app, std::string_view name, const host::Answer& payload) {
  if (auto r = app.emit_ordered(name, payload); !r) logger()->warn("Could not emit {}: {}", name, r.error().message);
}

}  // namespace

// An absent label or error becomes null and not a missing key. A payload with only pulling set
// gives {"attached":false,"label":null,"pulling":true,"error":null}.
host::Answer EmrContextStatusPayload::to_json() const {
  return host::Answer{{"attached", attached},
                      {"label", label ? host::Answer(*label) : host::Answer(nullptr)},
                      {"pulling", pulling},
                      {"error", error ? host::Answer(*error) : host::Answer(nullptr)}};
}

Result<host::Answer> capture_emr_snapshot(host::App& app) {
  if (auto g = guard(app, kScanGuard); !g) return std::unexpected(g.error());
  auto snapshot = scan(app);
  if (!snapshot) return std::unexpected(snapshot.error());
  return emr_bridge::to_json(*snapshot);
}

Result<host::Answer> push_emr_fields(host::App& app, const std::string& snapshot_id,
                                     const std::string& expected_window_title,
                                     const std::vector<emr_bridge::EmrFieldFill>& fills) {
  if (auto g = guard(app, kPushGuard); !g) return std::unexpected(g.error());
  // Nothing to fill counts as done: the default result is answered before the bridge is looked up,
  // so this succeeds even when no bridge is registered.
  if (fills.empty()) return emr_bridge::to_json(emr_bridge::EmrPushResult{});
  auto b = bridge(app);
  if (!b) return std::unexpected(b.error());
  Result<emr_bridge::EmrPushResult> pushed;
  try {
    pushed = (*b)->push_fields(snapshot_id, expected_window_title, fills);
  } catch (const std::exception& e) {
    return fail("Failed to push fields to EMR: {}", e.what());
  } catch (...) {
    return fail("Failed to push fields to EMR: unknown failure");
  }
  if (!pushed) return std::unexpected(pushed.error());
  return emr_bridge::to_json(*pushed);
}

// The status event goes out before the scan, which can block for a while. A failed scan returns
// before the request event, so the main window never gets a request without a snapshot.
Result<host::Answer> request_overlay_smart_pull(host::App& app) {
  if (auto g = guard(app, kPullGuard); !g) return std::unexpected(g.error());
  emit(app, "emr-context-status", EmrContextStatusPayload{.pulling = true}.to_json());
  auto snapshot = scan(app);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto payload = emr_bridge::to_json(*snapshot);
  emit(app, "emr-overlay-pull-requested", payload);
  return payload;
}

// Writes nothing to the EMR itself; the fields go in later through push_emr_fields. The scan comes
// before the overlay is changed and the main window shown, so a failed scan leaves the windows as
// they were.
Result<host::Answer> request_overlay_smart_push(host::App& app) {
  if (auto g = guard(app, kPushGuard); !g) return std::unexpected(g.error());
  auto snapshot = scan(app);
  if (!snapshot) return std::unexpected(snapshot.error());
  (void)overlay_geometry::change_layout(app, false, std::nullopt);  // a missing overlay is no reason to stop
  app_lifecycle::show_main_window(app);
  auto payload = emr_bridge::to_json(*snapshot);
  emit(app, "emr-overlay-push-requested", payload);
  return payload;
}

void notify_emr_context_status(host::App& app, const EmrContextStatusPayload& status) {
  emit(app, "emr-context-status", status.to_json());
}

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.task(
      "capture_emr_snapshot", [](host::App& app) { return capture_emr_snapshot(app); }, AppRef{});
  t.task(
      "push_emr_fields",
      [](host::App& app, std::string snapshot_id, std::string expected, std::vector<emr_bridge::EmrFieldFill> fills) {
        return push_emr_fields(app, snapshot_id, expected, fills);
      },
      AppRef{}, Arg<std::string>{"snapshotId"}, Arg<std::string>{"expectedWindowTitle"},
      Arg<std::vector<emr_bridge::EmrFieldFill>>{"fills"});
  t.task(
      "request_overlay_smart_pull", [](host::App& app) { return request_overlay_smart_pull(app); }, AppRef{});
  t.task(
      "request_overlay_smart_push", [](host::App& app) { return request_overlay_smart_push(app); }, AppRef{});
  t.direct(
      "notify_emr_context_status",
      [](host::App& app, bool attached, std::optional<std::string> label, bool pulling,
         std::optional<std::string> error) -> Result<> {
        // The payload is filled by position and holds two bools, so swapping attached and pulling
        // here or in the struct would still compile.
        notify_emr_context_status(app, EmrContextStatusPayload{attached, std::move(label), pulling, std::move(error)});
        return {};
      },
      AppRef{}, Arg<bool>{"attached"}, Arg<std::optional<std::string>>{"label"}, Arg<bool>{"pulling"},
      Arg<std::optional<std::string>>{"error"});
}

}  // namespace corvale::commands::emr
