#pragma once
// Checks minisign signatures with libsodium: the public key as the Base64 text of a minisign
// public-key file, a signature as the text of a .minisig file. "ED" signatures sign the file's
// BLAKE2b-512 digest (read in pieces); legacy "Ed" ones sign the whole file, which is read into
// memory. The global signature over the file signature and the trusted comment must hold too.
// Pure functions, safe from any thread.
//
// Errors: "No valid update key is configured" (parse_public_key) and "The update's signature is
// not valid" (everything else; the reason goes to the log, never to the page).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// `base64_file`: the Base64 of the whole public-key file ("untrusted comment: ...\n<key line>\n").
Result<PublicKey> parse_public_key(std::string_view base64_file);
// The text of a .minisig file (four lines).
Result<Signature> parse_signature(std::string_view minisig);
// The signature text as a manifest carries it: the Base64 of the whole .minisig file.
Result<Signature> parse_base64_signature(std::string_view base64_minisig);

Result<> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);
Result<> verify_bytes(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace corvale::minisign
