/*
 * Swaps the process-wide master-key provider for one over a simulated secret store, and swaps the
 * old one back at destruction.
 */
#include "support/master_key.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace corvale::testing {

ScopedMasterKey::ScopedMasterKey(std::filesystem::path file_cache, bool allow_file_cache)
    : store_(std::make_shared<native::SimSecretStore>()),
      file_cache_(std::move(file_cache)),
      allow_file_cache_(allow_file_cache),
      previous_(crypto::installed_master_key_provider()) {
  // The old provider must be read before this call, or the destructor would reinstall our own.
  restart();
}

ScopedMasterKey::~ScopedMasterKey() { crypto::install_master_key_provider(previous_); }

void ScopedMasterKey::restart() {
  crypto::install_master_key_provider(
      std::make_shared<crypto::MasterKeyProvider>(store_, file_cache_, allow_file_cache_));
}

}  // namespace corvale::testing
