#pragma once
// The settings record's store inside the running application: "settings_store.json" of the
// host's key-value store plugin, seen through settings::SettingsStore.
#include <memory>

#include "settings/settings.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::settings {

// The app's one settings store (opened on first use, shared afterwards). Fails with the store
// plugin's text when the file cannot be opened.
Result<std::shared_ptr<SettingsStore>> app_store(host::App& app);

// Convenience for readers: the record, or the defaults when the store cannot be opened.
AppSettings get_settings(host::App& app);

}  // namespace corvale::settings
