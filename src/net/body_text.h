#pragma once
// An answer body as text: decoded by the character set its content type names (ICU converters;
// labels that browsers read as windows-1252 are read so), UTF-8 when it names none or one that
// is not known; bytes that cannot be decoded become U+FFFD. Pure, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace corvale::net {

// The charset parameter of a content type, lower case, quotes removed; none when absent.
std::optional<std::string> charset_of(std::string_view content_type);

std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace corvale::net
