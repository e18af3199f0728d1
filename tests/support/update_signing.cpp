/*
 * Makes minisign-style keys and signatures with libsodium, and small application bundles either as
 * tar entries or as files on disk. One SigningKey feeds both pubkey_config and minisig, which
 * embed the same key id so that a signature can be matched to its key. The bundle helpers share
 * info_plist and write the version into several files, so a test can tell which version is in
 * place.
 */
#include "support/update_signing.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "util/base64.h"

namespace corvale::testing {
namespace {

std::string bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

SigningKey make_signing_key() {
  // Must come before any other libsodium call; it answers 1 when already initialised, so only a
  // negative value is a failure.
  if (sodium_init() < 0) std::abort();
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string pubkey_config(const SigningKey& key) {
  // 2 bytes of algorithm tag, 8 of key id and 32 of public key: 42 bytes, or 56 base64 characters.
  std::string raw = "Ed" + bytes(key.key_id.data(), 8) + bytes(key.public_key.data(), 32);
  std::string id;
  // Printed from the last byte to the first, as a little-endian number: id bytes 01 02 03 04 05 06
  // 07 08 read 0807060504030201.
  for (int i = 7; i >= 0; --i) id += fmt::format("{:02X}", key.key_id[i]);
  std::string file = "untrusted comment: minisign public key " + id + "\n" + util::base64_encode(raw) + "\n";
  return util::base64_encode(file);
}

std::string minisig(const SigningKey& key, std::string_view data, const SignOptions& options) {
  std::array<uint8_t, 64> sig{};
  // Prehashed mode signs the 64-byte BLAKE2b digest instead of the data itself. The tag in the
  // signature line, "ED" against "Ed", tells the verifier which of the two to check.
  if (options.prehashed) {
    std::array<uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                         key.secret_key.data());
  }
  // The second signature covers the 64 signature bytes followed by the trusted comment, so
  // altering the comment alone breaks it. A 10-byte comment gives 74 bytes to sign.
  std::string global_input = bytes(sig.data(), sig.size()) + options.trusted_comment;
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(global_input.data()),
                       global_input.size(), key.secret_key.data());
  // Tag, key id and signature make 2 + 8 + 64 = 74 bytes, which encode to 100 characters.
  std::string line = std::string(options.prehashed ? "ED" : "Ed") + bytes(key.key_id.data(), 8) + bytes(sig.data(), 64);
  return "untrusted comment: signature from minisign secret key\n" + util::base64_encode(line) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + util::base64_encode(bytes(global.data(), 64)) + "\n";
}

// Encodes the whole four-line signature text once more, as pubkey_config does with the key file,
// so both travel as single strings.
std::string manifest_signature(const SigningKey& key, std::string_view data, const SignOptions& options) {
  return util::base64_encode(minisig(key, data, options));
}

// Both values are inserted without XML escaping, so pass text free of & and <.
std::string info_plist(std::string_view identifier, std::string_view version) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>{}</string>\n"
      "  <key>CFBundleShortVersionString</key>\n  <string>{}</string>\n</dict>\n</plist>\n",
      identifier, version);
}

// MacOS, lib and resources get no entries of their own, so unpacking has to create those parent
// folders from the file paths.
std::vector<TarEntry> bundle_entries(const std::string& top, std::string_view version, std::string_view program,
                                     std::string_view identifier) {
  return {
      {top + "/", TarEntry::Kind::Dir},
      {top + "/Contents/", TarEntry::Kind::Dir},
      {top + "/Contents/Info.plist", TarEntry::Kind::File, info_plist(identifier, version)},
      {top + "/Contents/MacOS/corvale", TarEntry::Kind::File, std::string(program)},
      {top + "/Contents/MacOS/lib/libexample.so", TarEntry::Kind::File, "library " + std::string(version)},
      {top + "/Contents/MacOS/resources/notes.txt", TarEntry::Kind::File, "resources " + std::string(version)},
  };
}

void write_bundle(const std::filesystem::path& bundle, std::string_view version, std::string_view program) {
  // spit does not create folders, so they must exist before the files are written.
  std::filesystem::create_directories(bundle / "Contents" / "MacOS" / "lib");
  std::filesystem::create_directories(bundle / "Contents" / "MacOS" / "resources");
  spit(bundle / "Contents" / "Info.plist", info_plist("com.corvale.app", version));
  spit(bundle / "Contents" / "MacOS" / "corvale", program);
  ::chmod((bundle / "Contents" / "MacOS" / "corvale").c_str(), 0755);
  spit(bundle / "Contents" / "MacOS" / "lib" / "libexample.so", "library " + std::string(version));
  spit(bundle / "Contents" / "MacOS" / "resources" / "notes.txt", "resources " + std::string(version));
}

}  // namespace corvale::testing
