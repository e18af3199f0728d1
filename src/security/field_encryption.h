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

}  // namespace corvale::crypto
