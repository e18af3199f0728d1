#pragma once
// A 16-byte UUID value with the text forms the program reads and writes.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::util {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A random version-4 UUID from the secure source.
  static Uuid new_v4();

  // Accepts the hyphenated form, 32 hexadecimal digits, the hyphenated form in braces and the
  // hyphenated form behind "urn:uuid:"; digits of either case. The error is the reason alone.
  static Result<Uuid> parse(std::string_view text);

  // 36-character hyphenated lower-case text.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace corvale::util
