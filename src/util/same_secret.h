#pragma once
// Compares a secret a peer sent with the expected one in time that does not depend on where they
// differ, without libcrypto: the bridge judges every request's token this way, and the first
// request of a start would otherwise wait for the whole library to load.
#include <string_view>

namespace corvale::util {

// Equal lengths and bytes; the length itself is not secret.
inline bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    // Keeps the compiler from leaving the loop at the first difference.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace corvale::util
