#pragma once
// SHA-256 without libcrypto, for hashes taken on the way to the bridge (a start would otherwise
// load the whole library for one short digest). Elsewhere OpenSSL's stays the one to use.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvale::util {

std::array<uint8_t, 32> sha256(std::string_view data);

// Lower-case hexadecimal of the digest.
std::string sha256_hex(std::string_view data);

}  // namespace corvale::util
