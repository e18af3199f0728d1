/*
 * Supplies the 32-byte master key and derives the users' keys from it. The installed provider
 * reads the key from the secret store on first use and then keeps it in memory. If the store
 * cannot give a usable key, a permitted file cache is tried, and a new key is made only when the
 * store reports none. A provider must be installed before get_or_create_master_key can succeed.
 * The derivation functions depend only on their arguments.
 */
#include "security/master_key.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "security/openssl_error.h"
#include "util/base64.h"
#include "util/log.h"
#include "util/random.h"

namespace corvale::crypto {
namespace {

auto logger() { return log::get("corvale::security::master_key"); }

// The local static exists from its first use, whatever the order of static initialisation. The
// atomic pointer lets a provider be replaced while other threads still use the one they loaded.
std::atomic<std::shared_ptr<MasterKeyProvider>>& provider_slot() {
  static std::atomic<std::shared_ptr<MasterKeyProvider>> slot;
  return slot;
}

// Deterministic: equal inputs give equal keys. Changing the digest, salt or info strings would
// make fields already stored unopenable.
Key hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  // Fetched once and kept for the life of the process, since looking up an algorithm is costly.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  Key out{};
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool ok = false;
  if (ctx) {
    // Room for digest, key, info, an optional salt and the end marker.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    // An absent salt and an empty one are the same to HKDF (both become a block of zeros).
    if (!salt.empty())
      *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    *p = OSSL_PARAM_construct_end();
    ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
  }
  if (!ok) {
    // Only an allocation failure gets here; no key means nothing can be sealed or opened safely.
    logger()->critical("crypto: HKDF-SHA256 unavailable: {}", openssl_error());
    std::abort();
  }
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// An ordinary memset on a dying object may be optimised away; this call is not.
ScopedKey::~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }

MasterKeyProvider::MasterKeyProvider(std::shared_ptr<native::SecretStore> store, std::filesystem::path file_cache,
                                     bool allow_file_cache)
    : store_(std::move(store)), file_cache_(std::move(file_cache)), allow_file_cache_(allow_file_cache) {}

// The first test spares later calls the lock. The second serves threads that waited while another
// obtained the key. A failure leaves ready_ false, so the next call tries again.
Result<Key> MasterKeyProvider::get_or_create() {
  if (ready_.load(std::memory_order_acquire)) return key_;
  std::lock_guard l(init_lock_);
  if (ready_.load(std::memory_order_acquire)) return key_;
  return obtain_locked();
}

std::optional<Key> MasterKeyProvider::read_file_cache() const {
  auto key = read_master_key_file_cache(file_cache_);
  if (!key) {
    logger()->debug("crypto: no master key in file cache ({})", key.error().message);
    return std::nullopt;
  }
  return *key;
}

// Needs init_lock_ held. The store answers in three ways: an error, no entry, or a value. Only no
// entry may lead to a new key; replacing one that is unreadable or damaged would lose the fields
// sealed under it.
Result<Key> MasterKeyProvider::obtain_locked() {
  if (!store_) return fail("Failed to access keychain: no keychain available");
  auto item = store_->open(kKeychainService, kKeychainAccount);
  if (!item) return fail("Failed to access keychain: {}", item.error().message);

  // The key is written before the flag. The release store pairs with the acquire load in
  // get_or_create, so a thread that sees the flag also sees the complete key.
  auto remember = [this](const Key& k) {
    key_ = k;
    ready_.store(true, std::memory_order_release);
    return k;
  };
  // Tells recover why it was called; this affects only its log messages.
  enum class Case { Corrupt, BadLength, Missing, ReadError };
  // Recovery from the file left by an earlier installation; the file itself is never changed.
  auto recover = [&](Case c) -> std::optional<Key> {
    if (!allow_file_cache_) return std::nullopt;
    if (c != Case::Missing) logger()->debug("crypto: trying file cache...");
    auto key = read_file_cache();
    if (!key) return std::nullopt;
    // Remembered before the store is written, so a failed restore is logged but the key still
    // serves this process.
    remember(*key);
    std::string text = util::base64_encode(std::span<const uint8_t>(key->data(), key->size()));
    bool restored = (*item)->set(text).has_value();
    // The Base64 text is as secret as the key, so it is wiped as well.
    OPENSSL_cleanse(text.data(), text.size());
    switch (c) {
      case Case::Corrupt:
      case Case::BadLength:
        if (restored)
          logger()->debug(
              "crypto: recovered master key from file cache and restored to keychain (keeping file backup)");
        else
          logger()->error(
              "crypto: recovered master key from file cache (keychain restore failed, file backup still valid)");
        break;
      case Case::Missing:
        if (restored)
          logger()->debug("crypto: restored master key to keychain from file cache (keeping file backup)");
        else
          logger()->error("crypto: failed to restore master key to keychain (file backup still valid)");
        break;
      case Case::ReadError:
        if (restored)
          logger()->debug("crypto: using master key from file cache and restored to keychain (keeping file backup)");
        else
          logger()->error(
              "crypto: using master key from file cache (keychain restore failed, file backup still valid)");
        break;
    }
    return key;
  };

  auto read = (*item)->get();
  if (!read) {
    logger()->error("crypto: failed to read master key from keychain ({}).", read.error().message);
    // A read error ends here even without a file cache, since a key may still be in the store.
    if (auto key = recover(Case::ReadError)) return *key;
    return fail("Failed to read master key from keychain and no file cache available.");
  }
  if (!*read) {
    if (allow_file_cache_) {
      logger()->debug("crypto: master key not in keychain. Checking file cache...");
      if (auto key = recover(Case::Missing)) return *key;
    }
    auto fresh = util::secure_random_bytes(32);
    ScopedKey key;
    std::copy(fresh.begin(), fresh.end(), key.key.begin());
    std::string text = util::base64_encode(fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Saved before it is remembered. If saving fails the key is dropped, so nothing gets sealed
    // with a key that would vanish when the process ends.
    auto stored = (*item)->set(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!stored) return fail("Failed to store key in keychain: {}", stored.error().message);
    return remember(key.key);
  }

  // A reference to the string inside read, so the wipe below reaches that copy and not a temporary
  // one.
  std::string& value = **read;
  auto decoded = util::base64_decode(value);
  OPENSSL_cleanse(value.data(), value.size());
  if (!decoded) {
    logger()->error("crypto: corrupt key in keychain (decode failed: {}).", "not canonical standard Base64");
    if (auto key = recover(Case::Corrupt)) return *key;
    return fail("No valid master key available (keychain corrupt and no file cache).");
  }
  // Text that decodes well can still be the wrong size, such as 16 bytes, and is treated like a
  // corrupt entry.
  if (decoded->size() != 32) {
    logger()->debug("crypto: invalid key length in keychain ({}).", decoded->size());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    if (auto key = recover(Case::BadLength)) return *key;
    return fail("No valid master key available (keychain invalid and no file cache).");
  }
  logger()->debug("crypto: using existing master key from keychain");
  ScopedKey key;
  std::copy(decoded->begin(), decoded->end(), key.key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return remember(key.key);
}

// Replaces the current provider; a null pointer makes get_or_create_master_key fail until another
// is installed.
void install_master_key_provider(std::shared_ptr<MasterKeyProvider> provider) {
  provider_slot().store(std::move(provider));
}

std::shared_ptr<MasterKeyProvider> installed_master_key_provider() { return provider_slot().load(); }

std::filesystem::path get_master_key_cache_path(const std::filesystem::path& data_home) {
  return data_home / "com.corvale.desktop" / kMasterKeyFileName;
}

// Allowed unless the variable is exactly "0": unset, empty and "false" all leave the cache on.
bool allow_master_key_file_cache() {
  const char* v = std::getenv("CV_ALLOW_MASTER_KEY_FILE_CACHE");
  return !(v && std::string_view(v) == "0");
}

// The file holds the key as 32 raw bytes, not Base64. A trailing newline makes it 33 bytes and has
// it refused.
Result<Key> read_master_key_file_cache(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read {}: {}", path.string(), std::strerror(errno));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read {}", path.string());
  if (bytes.size() != 32) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return fail("invalid master key length in cache");
  }
  Key key;
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(key.data()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<Key> get_or_create_master_key() {
  // This copy of the pointer keeps the provider alive during the call, even if another is
  // installed meanwhile.
  auto provider = installed_master_key_provider();
  if (!provider) return fail("Failed to access keychain: no keychain available");
  return provider->get_or_create();
}

// No salt is used; the user id in the info string is what separates one user's key from another's.
Key derive_user_key(const Key& master_key, std::string_view user_id) {
  return hkdf_sha256(master_key, {}, std::string("corvale_local_").append(user_id));
}

// Two steps: the user key becomes the input material and the password the salt. With an empty
// password the salt is left out, yet the result still differs from the plain user key, because
// input and info string are different.
Key derive_user_key_with_password(const Key& master_key, std::string_view user_id, std::string_view password) {
  ScopedKey user{derive_user_key(master_key, user_id)};
  return hkdf_sha256(user.key, bytes_of(password), std::string("corvale_offline_").append(user_id));
}

}  // namespace corvale::crypto
