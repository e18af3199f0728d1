#pragma once
// The settings record in the form the pages receive it (get_settings' answer), kept by the app's
// settings store holder (settings_store.cpp) from one read of the store to its next change. Any
// thread.
#include <nlohmann/json.hpp>

namespace corvale::host {
class App;
}

namespace corvale::settings {

// to_reply_json(get_settings(app)), without converting the stored record again while it is
// unchanged.
nlohmann::ordered_json get_settings_reply(host::App& app);

}  // namespace corvale::settings
