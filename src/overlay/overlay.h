#pragma once
// The overlay events that the recording flow sends to the floating pill "recording_overlay".
// Every event reaches every window; once the pill exists it is emitted again through it, so its
// listeners receive it twice. The windows themselves and the other overlay events come with the
// overlay windows.
#include <nlohmann/json_fwd.hpp>

namespace corvale::host {
class App;
}

namespace corvale::overlay {

inline constexpr const char* kOverlayWindow = "recording_overlay";

// "recording-timer" with the caller's payload unchanged; a failed emission is ignored.
void emit_recording_timer(host::App& app, const nlohmann::json& payload);

}  // namespace corvale::overlay
