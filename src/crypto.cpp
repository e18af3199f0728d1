/*
 * Encrypts and decrypts per-user text with AES-256-GCM, and overwrites files before deleting them.
 * The 32-byte master key comes from the installed provider, which reads it from the keychain,
 * recovers it from a file cache when allowed, or creates it. HKDF-SHA256 turns it into a key per
 * user, and for password fields into a further key that also depends on the password. A stored
 * field is tag:nonce:ciphertext, tagged v1 for the user key and v2 for the password key.
 * Encrypting or decrypting by user id fails until a provider has been installed.
 */
#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include "log.h"
#include "util/base64.h"
#include "util/random.h"

namespace corvale::crypto {

// Returns the oldest error in this thread's OpenSSL queue and empties the queue, so that a later
// failure does not report a stale entry.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

// The nonce and tag lengths are part of the stored format: changing either makes existing fields
// unreadable.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kOverwriteChunk = 8192;

auto logger() { return log::get("corvale_app_lib::crypto"); }

// A function-local static exists before its first use, even from another file's static
// initialiser. The atomic pointer lets a caller go on using the provider it loaded while another
// one is being installed.
std::atomic<std::shared_ptr<MasterKeyProvider>>& provider_slot() {
  static std::atomic<std::shared_ptr<MasterKeyProvider>> slot;
  return slot;
}

// A key that wipes itself when it goes out of scope.
struct ScopedKey {
  Key key;
  // A plain memset on an object about to die may be optimised away; `OPENSSL_cleanse` is not.
  ~ScopedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// `ikm` is the secret and `info` ties the result to one purpose and user; equal inputs give the
// same key on each run. The algorithm is fetched on the first call and kept, so a failed fetch
// also stays and ends in the abort below.
Key hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  Key out{};
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool ok = false;
  if (ctx) {
    // Room for digest, key, info, the optional salt and the end marker.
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

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Index of the first byte of an invalid sequence, or none for valid UTF-8.
std::optional<size_t> utf8_error_at(std::span<const uint8_t> s) {
  // For the bytes 41 C3 28 the first is plain ASCII, C3 announces a two-byte sequence and 28 is no
  // continuation byte, so the answer is 1, the start of the bad sequence. A sequence cut off by
  // the end of the input is reported the same way.
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 80 decodes to 0, which fits in one byte, so it is overlong; ED A0 80 decodes to D800, a
    // surrogate. Both are invalid although their bit patterns look well formed.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// Returns text only after the tag has been verified, and wipes the partly decrypted buffer on
// failure. The nonce must hold 12 bytes, because the cipher reads that many without asking its
// size; `parse_v1_ciphertext` ensures it.
Result<std::string> decrypt_with_key(const ParsedField& parsed, const Key& key, std::string_view failure_prefix) {
  // Without this the subtraction below would wrap round. Exactly 16 bytes is valid: a tag alone,
  // which decrypts to empty text.
  if (parsed.ciphertext.size() < kTagLen) return fail("{}: ciphertext is shorter than its tag", failure_prefix);
  const size_t body = parsed.ciphertext.size() - kTagLen;
  std::string plain(body, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("{}: {}", failure_prefix, openssl_error());
  // The cipher is set first, then the nonce length, then key and nonce, since the length must be
  // known when the nonce is read.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), parsed.nonce.data()) == 1;
  size_t off = 0;
  while (ok && off < body) {
    // OpenSSL takes lengths as `int`, so larger input has to go through in pieces.
    int chunk = static_cast<int>(std::min<size_t>(body - off, INT_MAX / 2));
    int n = 0;
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()) + off, &n, parsed.ciphertext.data() + off,
                           chunk) == 1;
    off += static_cast<size_t>(n);
  }
  uint8_t tag[kTagLen];
  std::copy(parsed.ciphertext.end() - kTagLen, parsed.ciphertext.end(), tag);
  int fin = 0;
  // The expected tag must be set before the final call, which is where it is compared.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + off, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Leftover entries would otherwise surface as the reason for some later, unrelated failure.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("{}: authentication tag mismatch", failure_prefix);
  }
  if (auto at = utf8_error_at(bytes_of(plain))) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Invalid UTF-8 after decryption: invalid UTF-8 sequence at byte {}", *at);
  }
  return plain;
}

std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------- master key

MasterKeyProvider::MasterKeyProvider(std::shared_ptr<native::SecretStore> store, std::filesystem::path file_cache,
                                     bool allow_file_cache)
    : store_(std::move(store)), file_cache_(std::move(file_cache)), allow_file_cache_(allow_file_cache) {}

// Once `ready_` is set, callers take the first line without locking, which is valid because `key_`
// is not written again after that. The second check serves a caller that waited on the lock while
// another obtained the key. A failure is not remembered, so the next call tries the keychain
// again.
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

// Runs with `init_lock_` held. A new key is made only when the keychain says it has no item and
// the file cache gives none. An unreadable, corrupt or wrongly sized item leads to the cache or to
// an error, because replacing it would make the fields encrypted under the old key unreadable for
// good.
Result<Key> MasterKeyProvider::obtain_locked() {
  if (!store_) return fail("Failed to access keychain: no keychain available");
  auto item = store_->open(kKeychainService, kKeychainAccount);
  if (!item) return fail("Failed to access keychain: {}", item.error().message);

  auto remember = [this](const Key& k) {
    // The key is written before the release store, so a thread that sees `ready_` true through its
    // acquire load also sees the whole key.
    key_ = k;
    ready_.store(true, std::memory_order_release);
    return k;
  };
  enum class Case { Corrupt, BadLength, Missing, ReadError };
  // Recovery from the file left by an earlier installation; the file itself is never changed.
  auto recover = [&](Case c) -> std::optional<Key> {
    if (!allow_file_cache_) return std::nullopt;
    if (c != Case::Missing) logger()->debug("crypto: trying file cache...");
    auto key = read_file_cache();
    if (!key) return std::nullopt;
    // Remembered whether or not the keychain write below succeeds: the file still holds the key,
    // so a later start can recover it again.
    remember(*key);
    std::string text = util::base64_encode(std::span<const uint8_t>(key->data(), key->size()));
    bool restored = (*item)->set(text).has_value();
    OPENSSL_cleanse(text.data(), text.size());
    switch (c) {
      case Case::Corrupt:
      case Case::BadLength:
        if (restored)
          logger()->debug("crypto: recovered master key from file cache and restored to keychain (keeping file backup)");
        else
          logger()->error("crypto: recovered master key from file cache (keychain restore failed, file backup still valid)");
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
          logger()->error("crypto: using master key from file cache (keychain restore failed, file backup still valid)");
        break;
    }
    return key;
  };

  // Three outcomes follow: an error, success with no item stored, and success with the Base64
  // text.
  auto read = (*item)->get();
  if (!read) {
    logger()->error("crypto: failed to read master key from keychain ({}).", read.error().message);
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
    auto stored = (*item)->set(text);
    OPENSSL_cleanse(text.data(), text.size());
    // A new key is given out only once the keychain has it; otherwise data would be encrypted
    // under a key that is lost when the process ends.
    if (!stored) return fail("Failed to store key in keychain: {}", stored.error().message);
    return remember(key.key);
  }

  // A reference, so that the wipe after decoding reaches the string held in the result and not a
  // copy.
  std::string& value = **read;
  auto decoded = util::base64_decode(value);
  OPENSSL_cleanse(value.data(), value.size());
  if (!decoded) {
    logger()->error("crypto: corrupt key in keychain (decode failed: {}).", "not canonical standard Base64");
    if (auto key = recover(Case::Corrupt)) return *key;
    return fail("No valid master key available (keychain corrupt and no file cache).");
  }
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

// Replaces the current provider; the old one lives on until its last user lets go. A null pointer
// makes `get_or_create_master_key` fail from then on.
void install_master_key_provider(std::shared_ptr<MasterKeyProvider> provider) {
  provider_slot().store(std::move(provider));
}

std::shared_ptr<MasterKeyProvider> installed_master_key_provider() { return provider_slot().load(); }

std::filesystem::path get_master_key_cache_path(const std::filesystem::path& data_home) {
  return data_home / "com.corvale.desktop" / kMasterKeyFileName;
}

// Only the exact value "0" turns the cache off; an unset variable, an empty one or "false" leaves
// it on.
bool allow_master_key_file_cache() {
  const char* v = std::getenv("CV_ALLOW_MASTER_KEY_FILE_CACHE");
  return !(v && std::string_view(v) == "0");
}

// The file holds the 32 raw bytes, unlike the keychain item, which is Base64 text. One trailing
// newline makes 33 bytes and is refused.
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
  auto provider = installed_master_key_provider();
  if (!provider) return fail("Failed to access keychain: no keychain available");
  return provider->get_or_create();
}

// Nothing per user needs storing, since master key and id give the key again. Changing the prefix
// would make both v1 and v2 fields unreadable, because the password key is derived from this one.
Key derive_user_key(const Key& master_key, std::string_view user_id) {
  return hkdf_sha256(master_key, {}, std::string("corvale_local_").append(user_id));
}

// The user key is the secret input and the password the salt, so both the master key and the
// password are needed. An empty password still gives a key other than the user key, through the
// different `info` prefix.
Key derive_user_key_with_password(const Key& master_key, std::string_view user_id, std::string_view password) {
  ScopedKey user{derive_user_key(master_key, user_id)};
  return hkdf_sha256(user.key, bytes_of(password), std::string("corvale_offline_").append(user_id));
}

// ---------------------------------------------------------------- fields

Result<ParsedField> parse_v1_ciphertext(std::string_view field, std::string_view tag) {
  // Splits at each colon and keeps empty parts. Standard Base64 contains no colon, so a
  // well-formed field has exactly three parts. `tag` decides the version expected, and v2 fields
  // are parsed here too.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = field.find(':', start);
    parts.push_back(field.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3 || parts[0] != tag) return fail("Invalid encrypted format");
  auto nonce = util::base64_decode(parts[1]);
  if (!nonce) return fail("Invalid nonce: {}", "not canonical standard Base64");
  auto ciphertext = util::base64_decode(parts[2]);
  if (!ciphertext) return fail("Invalid ciphertext: {}", "not canonical standard Base64");
  if (nonce->size() != kNonceLen) return fail("Invalid nonce length");
  return ParsedField{std::move(*nonce), std::move(*ciphertext)};
}

// Each call draws a new random nonce, because GCM must not use one twice under the same key; equal
// texts therefore give different fields. Five bytes of text become 21 with the tag, 28 Base64
// characters; with "v1:", 16 characters of nonce and a colon the field is 48 long.
Result<std::string> encrypt_for_user_with_key(std::string_view plaintext, const Key& key, std::string_view tag) {
  auto nonce = util::secure_random_bytes(kNonceLen);
  std::vector<uint8_t> out(plaintext.size() + kTagLen);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("Encryption failed: {}", openssl_error());
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1;
  size_t off = 0;
  while (ok && off < plaintext.size()) {
    int chunk = static_cast<int>(std::min<size_t>(plaintext.size() - off, INT_MAX / 2));
    int n = 0;
    ok = EVP_EncryptUpdate(ctx, out.data() + off, &n, reinterpret_cast<const uint8_t*>(plaintext.data()) + off,
                           chunk) == 1;
    off += static_cast<size_t>(n);
  }
  int fin = 0;
  // The tag exists only after the final call; it goes behind the text, where `decrypt_with_key`
  // looks for it.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + off, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("Encryption failed: {}", openssl_error());
  return fmt::format("{}:{}:{}", tag, util::base64_encode(nonce), util::base64_encode(out));
}

// Differs from the v2 form only in its message: GCM cannot tell a wrong key from altered data, so
// the text names both.
Result<std::string> decrypt_v1_with_key(const ParsedField& parsed, const Key& key) {
  return decrypt_with_key(parsed, key, "Decryption failed (wrong key or corrupted data)");
}

Result<std::string> decrypt_v2_with_key(const ParsedField& parsed, const Key& key) {
  return decrypt_with_key(parsed, key, "Decryption failed (wrong password or corrupted data)");
}

Result<std::string> encrypt_for_user(std::string_view plaintext, std::string_view user_id) {
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  ScopedKey key{derive_user_key(*master, user_id)};
  return encrypt_for_user_with_key(plaintext, key.key, "v1");
}

Result<std::string> encrypt_for_user_with_password(std::string_view plaintext, std::string_view user_id,
                                                   std::string_view password) {
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  ScopedKey key{derive_user_key_with_password(*master, user_id, password)};
  return encrypt_for_user_with_key(plaintext, key.key, "v2");
}

Result<std::string> decrypt_for_user(std::string_view field, std::string_view user_id) {
  if (field.size() < 3 || !field.starts_with("v1:")) return fail("Data is not encrypted (missing v1 prefix)");
  // Parsed before the master key is requested, so a malformed field does not touch the keychain.
  auto parsed = parse_v1_ciphertext(field, "v1");
  if (!parsed) return std::unexpected(parsed.error());
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  ScopedKey key{derive_user_key(*master, user_id)};
  return decrypt_v1_with_key(*parsed, key.key);
}

Result<std::string> decrypt_for_user_with_password(std::string_view field, std::string_view user_id,
                                                   std::string_view password) {
  if (field.size() < 3) return fail("Data is not password-encrypted (missing v2 prefix)");
  // A v1 field was sealed without a password, so the one given is ignored here.
  if (field.starts_with("v1:")) return decrypt_for_user(field, user_id);
  if (!field.starts_with("v2:")) return fail("Data is not password-encrypted (missing v2 prefix)");
  auto parsed = parse_v1_ciphertext(field, "v2");
  if (!parsed) return std::unexpected(parsed.error());
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  ScopedKey key{derive_user_key_with_password(*master, user_id, password)};
  return decrypt_v2_with_key(*parsed, key.key);
}

// ---------------------------------------------------------------- secure deletion

Result<> secure_delete_file_at(int dir_fd, const std::string& name, const std::filesystem::path& shown_path) {
  struct stat st;
  // A file that is already gone counts as deleted. The link itself is examined, not its target, so
  // a dangling link is not mistaken for a missing file; the open below then refuses it.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail("{}", std::strerror(errno));
  }
  // O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a pipe from blocking the open.
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  // Type and size are taken again from the open descriptor, because the name may have come to mean
  // another file since the first look.
  if (::fstat(fd, &st) != 0) {
    // Saved because `close` may change `errno`.
    int e = errno;
    ::close(fd);
    return fail("{}", std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("Expected file: {}", shown_path.string());
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kSecureDeleteMaxBytes) {
    ::close(fd);
    logger()->warn("File too large for secure deletion, using standard delete: {}", quoted(shown_path));
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail("{}", std::strerror(errno));
    return {};
  }
  uint64_t off = 0;
  while (off < size) {
    // A file of 20000 bytes is overwritten in pieces of 8192, 8192 and 3616; an empty one skips
    // the loop. The inner loop goes on after a short write.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kOverwriteChunk, size - off));
    auto chunk = util::secure_random_bytes(n);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(fd, chunk.data() + done, n - done, static_cast<off_t>(off + done));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes is reported as an I/O error, since retrying it could loop for ever.
      // The file then stays, possibly partly overwritten.
      if (w <= 0) {
        int e = w < 0 ? errno : EIO;
        ::close(fd);
        return fail("{}", std::strerror(e));
      }
      done += static_cast<size_t>(w);
    }
    off += n;
  }
  // The random bytes must reach the device before the name goes: the kernel may drop unwritten
  // pages of a deleted file, leaving the old content on disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("{}", std::strerror(e));
  }
  if (::close(fd) != 0) return fail("{}", std::strerror(errno));
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail("{}", std::strerror(errno));
  logger()->debug("Securely deleted file: {}", quoted(shown_path));
  return {};
}

Result<> secure_delete_file(const std::filesystem::path& path) {
  struct stat st;
  // Looked up before the parent is opened, so that a missing parent directory also counts as
  // already deleted instead of failing the open.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail("{}", std::strerror(errno));
  }
  auto name = path.filename();
  // A path ending in "/" has an empty file name, which leaves nothing to delete within the parent.
  if (name.empty() || name == "." || name == "..") return fail("Expected file: {}", path.string());
  auto parent = path.parent_path();
  // A bare name such as "notes.txt" has an empty parent, which stands for the current directory.
  int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("{}", std::strerror(errno));
  auto r = secure_delete_file_at(dir_fd, name.string(), path);
  ::close(dir_fd);
  return r;
}

}  // namespace corvale::crypto
