#pragma once
// The application's tray: the brand mark in the menu bar and a menu that follows the dictation
// flow (idle, recording, paused, transcribing). Nothing here remembers the state: every call
// rebuilds the whole menu from the state it is given.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/tray.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::tray {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Paused = 2, Transcribing = 3 };
std::string_view to_string(TrayIconState state);

// The embedded brand mark: a 256 x 256 RGBA PNG, the same bytes as the front end's corvale-mark.
std::span<const uint8_t> brand_mark_png();
// The brand mark decoded once; fails with "failed to set icon: ..." when it does not decode.
Result<std::shared_ptr<const host::Image>> brand_mark_image();

// The items of the state's menu, top to bottom. `version` is the application's version text.
std::vector<host::MenuItem> build_menu(TrayIconState state, const std::optional<std::string>& timer_text,
                                       std::string_view version);

// Builds the tray icon (no menu, no title, menu on left click, handle_tray_menu_event as its
// handler), registers it and, on the simulated platform, adds the "tray" and "menu_click" verbs.
Result<> create_tray_icon(host::App& app);

// Clears the title unless recording, sets the image again and shows the state's menu.
void change_tray_icon(host::App& app, TrayIconState state);
void update_tray_menu_with_timer(host::App& app, TrayIconState state, std::optional<std::string> timer_text);

void handle_tray_menu_event(host::App& app, const std::string& id);

}  // namespace corvale::tray
