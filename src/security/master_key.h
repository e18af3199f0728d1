#pragma once
// The installation's master key and the per-user keys derived from it.
//
// One random 256-bit master key per installation lives in the keychain (service "Corvale",
// account "local_encryption_master_key", standard Base64). Per-user keys come from it by
// HKDF-SHA256; a second per-user key is also bound to the offline password. The provider obtains
// the key under its own lock; its callers hold no other lock of this module.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native/secret_store.h"
#include "util/result.h"

namespace corvale::crypto {

using Key = std::array<uint8_t, 32>;

// A key that wipes itself when it goes out of scope.
struct ScopedKey {
  Key key;
  ~ScopedKey();
};

inline constexpr std::string_view kKeychainService = "Corvale";
inline constexpr std::string_view kKeychainAccount = "local_encryption_master_key";
inline constexpr std::string_view kMasterKeyFileName = "corvale_master_key";

// Obtains the master key once and keeps it for the life of the object. A failure is not
// remembered: the next call asks the keychain again.
class MasterKeyProvider {
 public:
  // file_cache: the recovery file left by earlier installations; it is read, never written.
  MasterKeyProvider(std::shared_ptr<native::SecretStore> store, std::filesystem::path file_cache,
                    bool allow_file_cache);

  Result<Key> get_or_create();

 private:
  Result<Key> obtain_locked();
  std::optional<Key> read_file_cache() const;

  std::shared_ptr<native::SecretStore> store_;
  std::filesystem::path file_cache_;
  bool allow_file_cache_;
  std::mutex init_lock_;
  std::atomic<bool> ready_{false};
  Key key_{};
};

// The process-wide provider that the free functions below use; the application installs one at
// start-up. Without one, every master-key lookup fails with "Failed to access keychain: ...".
void install_master_key_provider(std::shared_ptr<MasterKeyProvider> provider);
std::shared_ptr<MasterKeyProvider> installed_master_key_provider();

// <data_home>/com.corvale.desktop/corvale_master_key
std::filesystem::path get_master_key_cache_path(const std::filesystem::path& data_home);
// False only when CV_ALLOW_MASTER_KEY_FILE_CACHE is exactly "0".
bool allow_master_key_file_cache();
// A 32-byte file, or an error saying why it does not hold a key.
Result<Key> read_master_key_file_cache(const std::filesystem::path& path);

Result<Key> get_or_create_master_key();
Key derive_user_key(const Key& master_key, std::string_view user_id);
Key derive_user_key_with_password(const Key& master_key, std::string_view user_id, std::string_view password);

}  // namespace corvale::crypto
