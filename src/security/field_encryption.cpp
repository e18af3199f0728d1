/*
 * Seals text into versioned AES-256-GCM fields and opens them again. Encryption obtains a key,
 * encrypts under a fresh random nonce and writes nonce and sealed text as Base64 behind the
 * version tag. Decryption splits and decodes the field first, so a malformed one is refused before
 * the master key is asked for. The version tag decides the key derivation: v1 uses the user id, v2
 * adds a password. FieldOpener applies the same checks through split_field, but reports failure as
 * false instead of a message.
 */
#include "security/field_encryption.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "security/openssl_error.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/unicode.h"

namespace corvale::crypto {
namespace {

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// The nonce in parsed must hold 12 bytes, because the cipher reads that many from a bare pointer;
// parse_v1_ciphertext checks it. The ciphertext length is checked here, before the subtraction
// below could wrap.
Result<std::string> decrypt_with_key(const ParsedField& parsed, const Key& key, std::string_view failure_prefix) {
  if (parsed.ciphertext.size() < kTagLen) return fail("{}: ciphertext is shorter than its tag", failure_prefix);
  // A sealed text of 40 bytes has a 24-byte body. One of exactly 16 bytes is an empty text: the
  // loop is skipped, but its tag is still verified.
  const size_t body = parsed.ciphertext.size() - kTagLen;
  std::string plain(body, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return fail("{}: {}", failure_prefix, openssl_error());
  // The nonce length can be set only on a context that already has a cipher, and the nonce is read
  // by that length, so key and nonce are loaded last.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), parsed.nonce.data()) == 1;
  size_t off = 0;
  while (ok && off < body) {
    // OpenSSL takes lengths as int, so a larger body goes in by pieces. GCM puts out as many bytes
    // as it takes in, which lets off index both buffers.
    int chunk = static_cast<int>(std::min<size_t>(body - off, INT_MAX / 2));
    int n = 0;
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()) + off, &n, parsed.ciphertext.data() + off,
                           chunk) == 1;
    off += static_cast<size_t>(n);
  }
  uint8_t tag[kTagLen];
  // Copied out because the ctrl call wants a writable pointer and parsed is const.
  std::copy(parsed.ciphertext.end() - kTagLen, parsed.ciphertext.end(), tag);
  int fin = 0;
  // The final call compares the tag, so the tag must be set before it. Until it succeeds, the
  // bytes in plain are unauthenticated and must not leave this function.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + off, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The error queue is emptied so that a later, unrelated call does not report this failure, and
    // the unauthenticated text is wiped before its memory is released.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("{}: authentication tag mismatch", failure_prefix);
  }
  // The tag proves the bytes are the ones that were sealed, not that they are text, so UTF-8 is
  // checked separately and has its own message.
  if (auto at = unicode::first_invalid_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Invalid UTF-8 after decryption: invalid UTF-8 sequence at byte {}", *at);
  }
  return plain;
}

// The Base64 nonce and sealed text of "TAG:NONCE:SEALED"; none for any other form.
std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view field, std::string_view tag) {
  // The length test comes first so that the index of the colon is in range. With the tag "v1", the
  // field "v1" fails on length and "v10:a:b" fails on the colon.
  if (field.size() <= tag.size() || !field.starts_with(tag) || field[tag.size()] != ':') return std::nullopt;
  const auto rest = field.substr(tag.size() + 1);
  const size_t colon = rest.find(':');
  // Exactly one more colon may follow. Empty parts, as in "v1::", pass here and are left to the
  // later checks. The returned views point into field.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
}

}  // namespace

// Serves v2 fields as well, when the caller passes that tag. Only the nonce has its length checked
// here.
Result<ParsedField> parse_v1_ciphertext(std::string_view field, std::string_view tag) {
  const auto parts = split_field(field, tag);
  if (!parts) return fail("Invalid encrypted format");
  auto nonce = util::base64_decode(parts->first);
  if (!nonce) return fail("Invalid nonce: {}", "not canonical standard Base64");
  auto ciphertext = util::base64_decode(parts->second);
  if (!ciphertext) return fail("Invalid ciphertext: {}", "not canonical standard Base64");
  if (nonce->size() != kNonceLen) return fail("Invalid nonce length");
  return ParsedField{std::move(*nonce), std::move(*ciphertext)};
}

// The tag is merely written in front of the result, so the caller must pair it with the matching
// key derivation. A new nonce per call is essential: repeating one under the same key breaks GCM.
Result<std::string> encrypt_for_user_with_key(std::string_view plaintext, const Key& key, std::string_view tag) {
  auto nonce = util::secure_random_bytes(kNonceLen);
  // Holds the ciphertext and then its tag: 24 bytes of text need 40 bytes, with the tag at offset
  // 24.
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
  // The tag exists only once the final call has run, so it is fetched after it.
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + off, &fin) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("Encryption failed: {}", openssl_error());
  return fmt::format("{}:{}:{}", tag, util::base64_encode(nonce), util::base64_encode(out));
}

// Shares its steps with the v2 function below; only the message differs, since a failed tag cannot
// tell a wrong key from damaged data.
Result<std::string> decrypt_v1_with_key(const ParsedField& parsed, const Key& key) {
  return decrypt_with_key(parsed, key, "Decryption failed (wrong key or corrupted data)");
}

Result<std::string> decrypt_v2_with_key(const ParsedField& parsed, const Key& key) {
  return decrypt_with_key(parsed, key, "Decryption failed (wrong password or corrupted data)");
}

// Loads the cipher and key once and leaves the nonce for open to supply. A failure does not throw:
// ctx_ stays null and open then returns false.
FieldOpener::FieldOpener(const Key& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr) == 1) {
    ctx_ = ctx;
    return;
  }
  ERR_clear_error();
  EVP_CIPHER_CTX_free(ctx);  // without a context no field opens
}

FieldOpener::~FieldOpener() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// The views in field must not point into out, which is cleared before field is read.
bool FieldOpener::open(std::string_view field, std::string_view tag, std::string& out) {
  out.clear();
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  const auto parts = split_field(field, tag);
  if (!ctx || !parts) return false;
  if (!util::base64_decode_into(parts->first, nonce_) || nonce_.size() != kNonceLen) return false;
  if (!util::base64_decode_into(parts->second, sealed_) || sealed_.size() < kTagLen) return false;
  const size_t body = sealed_.size() - kTagLen;
  out.resize(body);
  auto* plain = reinterpret_cast<uint8_t*>(out.data());
  // Passing no cipher and no key keeps those already loaded. Setting the nonce starts a new
  // message, so a field that failed earlier does not affect this one.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce_.data()) == 1;
  size_t off = 0;
  while (ok && off < body) {
    int chunk = static_cast<int>(std::min<size_t>(body - off, INT_MAX / 2));
    int n = 0;
    ok = EVP_DecryptUpdate(ctx, plain + off, &n, sealed_.data() + off, chunk) == 1;
    off += static_cast<size_t>(n);
  }
  int fin = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, sealed_.data() + body) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain + off, &fin) == 1;
  if (ok && !unicode::first_invalid_utf8(out)) return true;
  ERR_clear_error();
  // Wiped before clear, which only sets the length to zero and leaves the bytes in the buffer.
  OPENSSL_cleanse(out.data(), out.size());
  out.clear();
  return false;
}

Result<std::string> encrypt_for_user(std::string_view plaintext, std::string_view user_id) {
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  // ScopedKey wipes the derived key when the function returns, on failure too.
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
  if (field.starts_with("v1:")) return decrypt_for_user(field, user_id);
  if (!field.starts_with("v2:")) return fail("Data is not password-encrypted (missing v2 prefix)");
  auto parsed = parse_v1_ciphertext(field, "v2");
  if (!parsed) return std::unexpected(parsed.error());
  auto master = get_or_create_master_key();
  if (!master) return std::unexpected(master.error());
  // A wrong password is not detected here: it derives a different key, and the tag check then
  // fails.
  ScopedKey key{derive_user_key_with_password(*master, user_id, password)};
  return decrypt_v2_with_key(*parsed, key.key);
}

}  // namespace corvale::crypto
