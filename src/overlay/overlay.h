#pragma once
// The two overlay windows (the pill "recording_overlay" and the controls panel
// "recording_controls", both loading the overlay page), the pill's default and remembered place,
// and the overlay events that drive the page: the state shown, the clipboard fallback, hiding,
// the recording timer and the level meters. Every event reaches every window: an event emitted
// again through the pill is broadcast a second time, so listeners get it twice.
//
// The windows live from set-up (create_recording_overlay) to the end of the process. The pill is
// shown and hidden by companion::refresh; the panel by overlay_geometry.
// Any thread: emitting is handed to the host's event bus; window calls are safe from any thread.
// emit_levels runs on the capture threads and takes no lock but its atomic counter.
// Logs: "Failed to calculate overlay position - using fallback position", "Failed to create
// recording overlay window: {}", "Recording overlay window created at ({}, {})", "Could not
// create recording controls: {}", "Recording overlay window not found when trying to show".
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "delivery/clipboard.h"
#include "util/uuid.h"

namespace corvale::host {
class App;
}

namespace corvale::overlay {

inline constexpr const char* kOverlayWindow = "recording_overlay";
inline constexpr const char* kControlsWindow = "recording_controls";
inline constexpr const char* kOverlayPage = "src/overlay/index.html";

// Builds both windows, places the pill (default or remembered place) and installs the
// outside-click monitor. Called once by the set-up step; failures are logged.
void create_recording_overlay(host::App& app);
// The pill's default logical (x, y) on the primary display for the overlay position setting.
std::optional<std::pair<double, double>> calculate_overlay_position(host::App& app);
// Back to the default place and size, the panel collapsed; after the position setting changes.
void update_overlay_position(host::App& app);

// {"sessionId": id (only when given), "state": state}.
nlohmann::json overlay_show_payload(std::string_view state, const std::optional<std::string>& session_id);

// "overlay-state-changed", the companion's state, and "show-overlay" through the pill unless the
// overlay position is "none" (logs "Recording overlay window not found when trying to show"
// when there is no pill).
void emit_show_overlay(host::App& app, std::string_view state, const std::optional<std::string>& session_id = {});
// The text was left on the clipboard for a manual paste: state "copied".
void emit_clipboard_ready(host::App& app);
// What an insertion did, told to the user by whoever asked for it (delivery only returns it): the
// fallback's message through the companion for the operation, then (overlay::apply_paste_result,
// below) the overlay's "inserted", "sent" or clipboard-ready state and the end of the paste
// operation.
void report_paste_fallback(host::App& app, const clipboard::OperationContext& context,
                           const clipboard::PasteOutcome& outcome);
// Both, the fallback first.
void report_paste_outcome(host::App& app, const clipboard::OperationContext& context,
                          const clipboard::PasteOutcome& outcome);

// "hide-overlay" and the companion's state "idle"; the native window is not hidden here.
void hide_recording_overlay(host::App& app);

// "recording-timer" with the caller's payload unchanged; a failed emission is ignored.
void emit_recording_timer(host::App& app, const nlohmann::json& payload);

// "mic-level" {"levels", "operationId", "sequence", "source"}; source 0 is the microphone, any
// other the system audio. Both sources share one numbering, from 0.
void emit_levels(host::App& app, const util::Uuid& operation_id, int source, const std::vector<float>& levels);
namespace emit_levels_detail {
extern std::atomic<uint64_t> SEQUENCE;
}

// Shows a paste's result (inserted, sent, or on the clipboard) and forgets the operation's
// paste target. Here with the overlay's reports because it reports, and delivery never does.
void apply_paste_result(host::App& app, clipboard::PasteResult result, const util::Uuid& operation_id);

}  // namespace corvale::overlay

