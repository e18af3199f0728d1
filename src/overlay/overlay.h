#pragma once
// The overlay events that drive the overlay page: the state shown, the clipboard fallback,
// hiding and the recording timer. Every event reaches every window: an event emitted again through
// the pill ("recording_overlay", when it exists) is broadcast a second time, so listeners get it
// twice.
//
// Any thread: emitting is handed to the host's event bus; the settings are read from the store.
// Seam: the companion's state goes through companion::report (overlay/companion.h), which does
// nothing until the companion is registered. The overlay windows themselves are created by the
// overlay issue; until then the pill is simply absent.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvale::host {
class App;
}

namespace corvale::overlay {

inline constexpr const char* kOverlayWindow = "recording_overlay";

// {"sessionId": id (only when given), "state": state}.
nlohmann::json overlay_show_payload(std::string_view state, const std::optional<std::string>& session_id);

// "overlay-state-changed", the companion's state, and "show-overlay" through the pill unless the
// overlay position is "none" (logs "Recording overlay window not found when trying to show"
// when there is no pill).
void emit_show_overlay(host::App& app, std::string_view state, const std::optional<std::string>& session_id = {});
// The text was left on the clipboard for a manual paste: state "copied".
void emit_clipboard_ready(host::App& app);
// "hide-overlay" and the companion's state "idle"; the native window is not hidden here.
void hide_recording_overlay(host::App& app);

// "recording-timer" with the caller's payload unchanged; a failed emission is ignored.
void emit_recording_timer(host::App& app, const nlohmann::json& payload);

}  // namespace corvale::overlay
