#pragma once
// Percent-encoding for the query strings and paths of our loopback servers and sign-in links.
#include <map>
#include <string>
#include <string_view>

namespace corvale::util {

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is; "+" stays "+".
std::string percent_decode(std::string_view text);
// "a=1&b=%20" -> {a: "1", b: " "}, keys and values decoded; a piece without "=" has an empty value;
// a repeated key keeps its first value.
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace corvale::util
