#pragma once
// The settings record's store inside the running application: "settings_store.json" of the
// host's key-value store plugin, seen through settings::SettingsStore.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::settings {

// The app's one settings store (opened on first use, shared afterwards). Fails with the store
// plugin's text when the file cannot be opened.
Result<std::shared_ptr<SettingsStore>> app_store(host::App& app);

// The read, the edit and the write of the app's record under the settings lock
// (update_settings). Fails, writing nothing, only when the store cannot be opened; an edit that
// may refuse goes through update_settings itself. `edit` follows update_settings' rules.
Result<> edit_settings(host::App& app, const std::function<void(AppSettings&)>& edit);

// Convenience for readers: the record, or the defaults when the store cannot be opened.
AppSettings get_settings(host::App& app);

// The message of this start's repair of the stored record (load_or_create_app_settings), kept
// until the main window asks for it once: take answers it and forgets it.
void keep_repair_notice(host::App& app, std::string text);
std::optional<std::string> take_repair_notice(host::App& app);

}  // namespace corvale::settings
