#pragma once
// Compares a secret a peer sent with the expected one in time that does not depend on where they
// differ, without libcrypto: the bridge judges every request's token this way, and the first
// request of a start would otherwise wait for the whole library to load.
#include <cstddef>
#include <string_view>

namespace corvale::util {

// Equal lengths and bytes. The walk always covers the whole expected secret, whatever the given
// one's length, and reads the given one no further than its end; an empty expected secret
// matches nothing.
inline bool same_secret(std::string_view given, std::string_view expected) {
  if (expected.empty()) return false;
  size_t diff = given.size() ^ expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
    // Keeps the compiler from leaving the loop at the first difference.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace corvale::util
