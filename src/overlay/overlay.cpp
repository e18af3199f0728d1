#include "overlay/overlay.h"

#include <nlohmann/json.hpp>

#include "host/app.h"

namespace corvale::overlay {

void emit_recording_timer(host::App& app, const nlohmann::json& payload) {
  (void)app.emit("recording-timer", payload);  // a missed tick is replaced by the next one
  if (app.window(kOverlayWindow)) (void)app.emit("recording-timer", payload);
}

}  // namespace corvale::overlay
