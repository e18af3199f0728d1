/*
 * Exercises the text form of encrypted fields: a v1 or v2 prefix, a base64 nonce and a base64
 * ciphertext, joined by colons. Fields are sealed for a user, with or without a password, then
 * opened again either intact or damaged in one specific way, and the error text shows which check
 * refused them. Key derivation is compared with an independent HKDF built from plain HMAC calls.
 * Tests that go through the stored master key hold a ScopedMasterKey for their whole body.
 */
#include "security/field_encryption.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "security/master_key.h"
#include "support/master_key.h"
#include "util/base64.h"

namespace corvale::crypto {
namespace {

using testing::ScopedMasterKey;
using testing::TempDir;

// Re-encodes the ciphertext of a field after flipping one bit of the decoded bytes.
std::string flip_bit(const std::string& field, size_t bit) {
  // The ciphertext is whatever follows the last colon, so the prefix and nonce stay untouched. The
  // field must end in valid base64, because the decoded result is used without a check.
  auto last = field.rfind(':');
  auto bytes = *util::base64_decode(field.substr(last + 1));
  // Bit 35, for example, is bit 3 of byte 4, giving the mask 0x08. For the four-byte plaintext
  // "text" that byte is the first one of the tag. The bit must lie inside the decoded bytes.
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return field.substr(0, last + 1) + util::base64_encode(bytes);
}

TEST(CryptoFields, SealAndOpen) {
  ScopedMasterKey mk;
  auto v1 = encrypt_for_user("Patient reports chest pain", "alice");
  auto v2 = encrypt_for_user_with_password("Patient reports chest pain", "alice", "pa55_word");
  ASSERT_TRUE(v1 && v2);
  EXPECT_TRUE(v1->starts_with("v1:"));
  EXPECT_TRUE(v2->starts_with("v2:"));
  EXPECT_EQ(decrypt_for_user(*v1, "alice").value(), "Patient reports chest pain");
  EXPECT_EQ(decrypt_for_user_with_password(*v2, "alice", "pa55_word").value(), "Patient reports chest pain");
  // A v1 field opens through the password variant whatever the password.
  EXPECT_EQ(decrypt_for_user_with_password(*v1, "alice", "anything").value(), "Patient reports chest pain");
  // A fresh nonce every time.
  EXPECT_NE(*v1, encrypt_for_user("Patient reports chest pain", "alice").value());

  auto empty = encrypt_for_user("", "alice").value();
  // Even an empty text has a full-size field: 3 characters of prefix, 16 for the 12-byte nonce, 1
  // colon and 24 for the 16-byte tag.
  EXPECT_EQ(empty.size(), 3 + 16 + 1 + 24) << empty;
  EXPECT_EQ(decrypt_for_user(empty, "alice").value(), "");
  // An empty password is accepted as well, and together with an empty text it still makes the
  // round trip.
  EXPECT_EQ(
      decrypt_for_user_with_password(encrypt_for_user_with_password("", "alice", "").value(), "alice", "").value(), "");
}

TEST(CryptoFields, RefusalsInOrder) {
  ScopedMasterKey mk;
  const std::string v1 = encrypt_for_user("text", "alice").value();
  const std::string v2 = encrypt_for_user_with_password("text", "alice", "pw#1").value();
  // The prefix takes positions 0 to 2, the nonce 3 to 18 and the second colon 19, which is why the
  // ciphertext starts at 20.
  const std::string nonce = v1.substr(3, 16);
  const std::string ct = v1.substr(20);
  std::string unpadded = encrypt_for_user("x", "alice").value();  // 17 bytes: the ciphertext ends in "="
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  // Eight bytes encode to valid base64, so this nonce decodes without trouble and only its length
  // can be refused. The 15-character nonce in the table below fails earlier, at decoding.
  const std::string short_nonce = "v1:" + util::base64_encode(std::string(8, 'n')) + ":" + ct;

  struct Case {
    std::string field;
    bool password;  // through decrypt_for_user_with_password with "pw#1"
    std::string user;
    std::string message_prefix;
  };
  // A bare "v1" counts as a missing prefix and not as a bad format, so the colon belongs to the
  // prefix. A fourth part is refused even when it is empty, as after a trailing colon. The last
  // row sends a damaged v1 field through the password function and gets the "wrong key" wording,
  // because a v1 field is opened there without the password.
  const Case cases[] = {
      {"v1", false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"v3:" + nonce + ":" + ct, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"V1:" + nonce + ":" + ct, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {v2, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"v1:" + nonce, false, "alice", "Invalid encrypted format"},
      {v1 + ":extra", false, "alice", "Invalid encrypted format"},
      {"v1:" + nonce.substr(0, 15) + ":" + ct, false, "alice", "Invalid nonce: "},
      {unpadded, false, "alice", "Invalid ciphertext: "},
      {short_nonce, false, "alice", "Invalid nonce length"},
      {v1, false, "bob", "Decryption failed (wrong key or corrupted data): "},
      {flip_bit(v1, 0), false, "alice", "Decryption failed (wrong key or corrupted data): "},
      {flip_bit(v1, 4 * 8 + 3), false, "alice", "Decryption failed (wrong key or corrupted data): "},  // in the tag
      {"v2", true, "alice", "Data is not password-encrypted (missing v2 prefix)"},
      {"xx:" + nonce + ":" + ct, true, "alice", "Data is not password-encrypted (missing v2 prefix)"},
      {"v2:" + nonce + ":" + ct + ":", true, "alice", "Invalid encrypted format"},
      {v2, true, "bob", "Decryption failed (wrong password or corrupted data): "},
      {flip_bit(v2, 2), true, "alice", "Decryption failed (wrong password or corrupted data): "},
      {flip_bit(v1, 1), true, "alice", "Decryption failed (wrong key or corrupted data): "},
  };
  for (const auto& c : cases) {
    auto r = c.password ? decrypt_for_user_with_password(c.field, c.user, "pw#1") : decrypt_for_user(c.field, c.user);
    ASSERT_FALSE(r) << c.field;
    EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << c.field << " -> " << r.error().message;
  }
  auto wrong_pw = decrypt_for_user_with_password(v2, "alice", "pw#2");
  ASSERT_FALSE(wrong_pw);
  EXPECT_TRUE(wrong_pw.error().message.starts_with("Decryption failed (wrong password or corrupted data): "));
}

TEST(CryptoFields, InvalidUtf8AfterDecryption) {
  ScopedMasterKey mk;
  auto master = get_or_create_master_key().value();
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte. Sealing with the
  // key derived for alice makes the field decrypt and authenticate normally, so the refusal comes
  // from the check on the text itself.
  auto field = encrypt_for_user_with_key("ok \xC3\x28", derive_user_key(master, "alice"), "v1").value();
  auto r = decrypt_for_user(field, "alice");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Invalid UTF-8 after decryption: ")) << r.error().message;
}

// HKDF-SHA256 written out with HMAC (RFC 5869, one output block): pins salt, input and info.
Key hkdf_reference(std::string_view salt, const Key& ikm, std::string_view info) {
  uint8_t prk[32];
  unsigned len = 0;
  // HKDF treats an absent salt as one hash length of zero bytes, 32 for SHA-256.
  std::string zeros(32, '\0');
  std::string_view s = salt.empty() ? std::string_view(zeros) : salt;
  HMAC(EVP_sha256(), s.data(), static_cast<int>(s.size()), ikm.data(), ikm.size(), prk, &len);
  // The trailing byte 1 is the block counter. One SHA-256 block gives 32 bytes, so no second round
  // is needed to fill the key.
  std::string msg = std::string(info) + '\x01';
  Key out;
  HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

TEST(CryptoFields, KeyDerivation) {
  Key master;
  // Gives each position its own value, from 0 up to 31 * 7 = 217, so reordered or dropped bytes
  // would change the result.
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7);
  auto user = derive_user_key(master, "alice");
  EXPECT_EQ(user, hkdf_reference("", master, "corvale_local_alice"));
  // The password is the salt, with its spaces kept, and the input is the user key, not the master
  // key. A change to either, or to the info strings, would produce other keys, and existing fields
  // would no longer open.
  EXPECT_EQ(derive_user_key_with_password(master, "alice", " Pw 1! "),
            hkdf_reference(" Pw 1! ", user, "corvale_offline_alice"));
  EXPECT_NE(derive_user_key(master, "bob"), user);
}

}  // namespace
}  // namespace corvale::crypto
