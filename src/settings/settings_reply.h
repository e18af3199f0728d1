#pragma once
// The settings record in the form the pages receive it (get_settings' answer), kept by the app's
// settings store holder (settings_store.cpp) from one read of the store to its next change. Any
// thread.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::host {
class App;
}

namespace corvale::settings {

// to_reply_json(get_settings(app)), for callers in this process.
nlohmann::ordered_json get_settings_reply(host::App& app);
// The same as the JSON text the bridge sends (invalid UTF-8 replaced), written once per change:
// pages ask for it far more often than it changes, and copying and writing the tree on every
// call cost more than the call's trip.
std::vector<uint8_t> get_settings_reply_text(host::App& app);

}  // namespace corvale::settings
