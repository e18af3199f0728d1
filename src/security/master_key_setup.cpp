/*
 * Picks a secret store by platform, works out where an older recovery file would lie, and hands
 * both to one master-key provider shared by the whole process.
 */
#include "security/master_key_setup.h"

#include <memory>

#include "host/app.h"
#include "native/secret_store.h"
#include "security/master_key.h"

namespace corvale::master_key_setup {

void install(host::App& app) {
  std::shared_ptr<native::SecretStore> store;
  if (app.platform() == host::Platform::Sim) {
    auto sim = std::make_shared<native::SimSecretStore>();
    app.manage<native::SimSecretStore>(sim);
    store = sim;
  } else {
    store = native::make_linux_secret_store();
  }
  // Without a home folder there is no recovery file to look for.
  auto folder = host::default_data_dir("com.corvale.desktop");
  std::filesystem::path file_cache =
      folder ? crypto::get_master_key_cache_path(folder->parent_path()) : std::filesystem::path();
  // Without a data folder the path above is empty, so the recovery file stays off whatever the
  // environment says.
  bool allow = folder.has_value() && crypto::allow_master_key_file_cache();
  crypto::install_master_key_provider(std::make_shared<crypto::MasterKeyProvider>(store, file_cache, allow));
}

}  // namespace corvale::master_key_setup
