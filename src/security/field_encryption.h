#pragma once
// The encrypted text fields of the local notes. A field is "v1:<nonce>:<ciphertext+tag>" (user
// key) or "v2:..." (password-bound key), AES-256-GCM with a 12-byte nonce, both parts in padded
// standard Base64. The keys come from the master key (security/master_key.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/master_key.h"
#include "util/result.h"

namespace corvale::crypto {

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

// Opens many fields with one key, by the rules of parse_v1_ciphertext and decrypt_v*_with_key,
// keeping its cipher context and buffers from field to field: a listing of thousands of notes
// then allocates nothing per field. One thread at a time.
class FieldOpener {
 public:
  explicit FieldOpener(const Key& key);
  ~FieldOpener();
  FieldOpener(const FieldOpener&) = delete;
  FieldOpener& operator=(const FieldOpener&) = delete;
  // The text (valid UTF-8) of a field whose version tag is `tag`, into out; false (out empty)
  // when the field is malformed or does not open with the key.
  bool open(std::string_view field, std::string_view tag, std::string& out);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX, keyed once
  std::vector<uint8_t> nonce_, sealed_;
};

}  // namespace corvale::crypto
