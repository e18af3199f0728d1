#pragma once
// The installation's master key and the encrypted text fields of the local notes.
//
// One random 256-bit master key per installation lives in the keychain (service "Corvale",
// account "local_encryption_master_key", standard Base64). Per-user keys come from it by
// HKDF-SHA256; a second per-user key is also bound to the offline password. A field is
// "v1:<nonce>:<ciphertext+tag>" (user key) or "v2:..." (password-bound key), AES-256-GCM with a
// 12-byte nonce, both parts in padded standard Base64.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/secret_store.h"
#include "result.h"

namespace corvale::crypto {

using Key = std::array<uint8_t, 32>;

inline constexpr std::string_view kKeychainService = "Corvale";
inline constexpr std::string_view kKeychainAccount = "local_encryption_master_key";
inline constexpr std::string_view kMasterKeyFileName = "corvale_master_key";
inline constexpr uint64_t kSecureDeleteMaxBytes = 52'428'800;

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

Result<std::string> encrypt_for_user(std::string_view plaintext, std::string_view user_id);
Result<std::string> decrypt_for_user(std::string_view field, std::string_view user_id);
Result<std::string> encrypt_for_user_with_password(std::string_view plaintext, std::string_view user_id,
                                                   std::string_view password);
// Also opens "v1" fields, without using the password.
Result<std::string> decrypt_for_user_with_password(std::string_view field, std::string_view user_id,
                                                   std::string_view password);

// Steps shared by the operations above.
struct ParsedField {
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> ciphertext;  // with its 16-byte tag at the end
};
// Splits and decodes a field whose version tag is `tag` ("v1" or "v2").
Result<ParsedField> parse_v1_ciphertext(std::string_view field, std::string_view tag = "v1");
Result<std::string> encrypt_for_user_with_key(std::string_view plaintext, const Key& key, std::string_view tag);
Result<std::string> decrypt_v1_with_key(const ParsedField& parsed, const Key& key);
Result<std::string> decrypt_v2_with_key(const ParsedField& parsed, const Key& key);

// Overwrites the file once with random bytes, forces that to disk, then removes it; files above
// 50 MiB are removed without the overwrite. A missing path succeeds. A symbolic link or anything
// but a regular file is refused and left in place.
Result<> secure_delete_file(const std::filesystem::path& path);
// The same for the entry `name` of the open folder dir_fd; shown_path names it in messages and logs.
Result<> secure_delete_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown_path);

// The oldest error in OpenSSL's queue of this thread as text; the queue is emptied.
std::string openssl_error();

}  // namespace corvale::crypto
