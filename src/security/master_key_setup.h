#pragma once
// The keychain and master key behind the local notes. Called once by the setup step, before any
// note is sealed or opened: the simulated platform gets an in-memory keychain (also managed as
// `native::SimSecretStore`), Linux the Secret Service. The recovery file of earlier
// installations is looked for under $XDG_DATA_HOME/com.corvale.desktop.
namespace corvale::host {
class App;
}

namespace corvale::master_key_setup {

void install(host::App& app);

}  // namespace corvale::master_key_setup
