#pragma once
// The operating system's secure random source, and version-4 UUIDs made from it.
#include <cstdint>
#include <string>
#include <vector>

namespace corvale::util {

// Fills from the secure source; aborts the process if the source fails (nothing safe can follow).
std::vector<uint8_t> secure_random_bytes(size_t count);

// A random version-4 UUID as 36-character hyphenated lower-case text.
std::string uuid_v4();

// Lower-case hexadecimal of bytes.
std::string to_hex(const std::vector<uint8_t>& bytes);
// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace corvale::util
