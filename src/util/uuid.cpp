/*
 * Converts between the 16 bytes of a UUID and its text forms. Uuid::parse picks the form by total
 * length, strips any prefix or braces and passes the rest on; the hyphenated path checks its
 * groups, joins their digits and ends in the same digit decoder as the plain path. An offset
 * travels along so that reported positions count from 1 in the caller's whole text.
 */
#include "util/uuid.h"

#include <algorithm>

#include "util/random.h"

namespace corvale::util {

namespace {

Result<Uuid> from_digits(std::string_view digits, size_t offset) {
  Uuid u;
  for (size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) return fail("invalid character: expected [0-9a-fA-F], found `{}` at {}", digits[i], offset + i + 1);
    // The even index stores the high nibble and the odd one shifts it up: "a7" gives 0x0a, then
    // 0xa0 | 7 = 0xa7.
    u.bytes[i / 2] = static_cast<uint8_t>(u.bytes[i / 2] << 4 | v);
  }
  return u;
}

Result<Uuid> parse_hyphenated(std::string_view text, size_t offset) {
  static constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  size_t groups = std::count(text.begin(), text.end(), '-') + 1;
  if (groups != 5) return fail("invalid group count: expected 5, found {}", groups);
  std::string digits;
  size_t start = 0;
  for (size_t group = 0; group < 5; ++group) {
    // The count of exactly four hyphens above guarantees that find succeeds for the first four
    // groups.
    size_t end = group < 4 ? text.find('-', start) : text.size();
    if (end - start != kGroupLengths[group])
      return fail("invalid group length in group {}: expected {}, found {}", group, kGroupLengths[group], end - start);
    // Checked before joining, while the index still counts the hyphens in the text.
    for (size_t i = start; i < end; ++i)
      if (hex_value(text[i]) < 0)
        return fail("invalid character: expected [0-9a-fA-F-], found `{}` at {}", text[i], offset + i + 1);
    digits.append(text.substr(start, end - start));
    start = end + 1;
  }
  return from_digits(digits, offset);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  auto b = secure_random_bytes(16);
  std::copy(b.begin(), b.end(), u.bytes.begin());
  // Version 4 goes in the high nibble here, the variant in the top two bits of byte 8: 0xff
  // becomes 0x4f and 0xbf.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return from_digits(text, 0);
  if (text.size() == 36) return parse_hyphenated(text, 0);
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn)
    return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
  if (text.size() == 38 && text.front() == '{') {
    if (text.back() != '}') return fail("invalid character: expected `}}`, found `{}` at 38", text.back());
    return parse_hyphenated(text.substr(1, 36), 1);
  }
  return fail("invalid length: expected 32 digits or a hyphenated UUID of 36 characters, found {}", text.size());
}

std::string Uuid::to_string() const {
  std::string hex = to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace corvale::util
