/*
 * Encodes and decodes percent escapes byte by byte, and splits a query string into a map of
 * decoded keys and values.
 */
#include "util/url.h"

#include "util/random.h"

namespace corvale::util {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape cut short or with a non-hex digit is kept as it stands, as in "%4" or "%zz". A '+'
    // is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value.
    auto item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = item.find('=');
    auto key = percent_decode(item.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
    // emplace does not overwrite, so the first of several equal keys wins.
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace corvale::util
