#pragma once
// Throwaway minisign keys and signatures for the updater tests, made with libsodium in the test,
// and the files of a Corvale bundle and its release archive.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/tar_gz.h"

namespace corvale::testing {

struct SigningKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
};

SigningKey make_signing_key();
// The configuration's form: the Base64 of the whole public-key file.
std::string pubkey_config(const SigningKey& key);

struct SignOptions {
  bool prehashed = true;  // "ED"; false: legacy "Ed"
  std::string trusted_comment = "timestamp:1765800000\tfile:update.tar.gz";
};
// The text of a .minisig file for `data`.
std::string minisig(const SigningKey& key, std::string_view data, const SignOptions& options = {});
// As a manifest carries it: the Base64 of that text.
std::string manifest_signature(const SigningKey& key, std::string_view data, const SignOptions& options = {});

// An XML Info.plist naming the identifier and the short version.
std::string info_plist(std::string_view identifier, std::string_view version);
// The entries of a release archive holding "<top>/Contents/{Info.plist, MacOS/corvale, ...}".
std::vector<TarEntry> bundle_entries(const std::string& top, std::string_view version, std::string_view program,
                                     std::string_view identifier = "com.corvale.app");
// Lays out a bundle on disk with that Info.plist and program.
void write_bundle(const std::filesystem::path& bundle, std::string_view version, std::string_view program);

}  // namespace corvale::testing
