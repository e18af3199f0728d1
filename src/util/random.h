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

}  // namespace corvale::util
