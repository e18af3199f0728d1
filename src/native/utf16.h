#pragma once
// UTF-8 <-> UTF-16 for the platform's string units (Accessibility counts in UTF-16 code units).
// Invalid UTF-8 and lone surrogates become U+FFFD. Pure functions.
#include <string>
#include <string_view>

namespace corvale::native {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace corvale::native
