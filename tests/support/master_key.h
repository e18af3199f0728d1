#pragma once
// Installs a master-key provider backed by a fresh simulated keychain for the life of the object,
// and puts the previous provider back afterwards.
#include <filesystem>
#include <memory>

#include "native/secret_store.h"
#include "security/master_key.h"
#include "support/temp_dir.h"

namespace corvale::testing {

class ScopedMasterKey {
 public:
  explicit ScopedMasterKey(std::filesystem::path file_cache = {}, bool allow_file_cache = false);
  ~ScopedMasterKey();
  ScopedMasterKey(const ScopedMasterKey&) = delete;
  ScopedMasterKey& operator=(const ScopedMasterKey&) = delete;

  native::SimSecretStore& keychain() { return *store_; }
  // A new provider over the same keychain: what the next start of the application sees.
  void restart();

 private:
  std::shared_ptr<native::SimSecretStore> store_;
  std::filesystem::path file_cache_;
  bool allow_file_cache_;
  std::shared_ptr<crypto::MasterKeyProvider> previous_;
};

// A fresh folder under the temporary folder, removed with everything in it at the end.

}  // namespace corvale::testing
