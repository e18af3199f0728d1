#pragma once
// Base64: standard alphabet with padding, and the URL-safe alphabet without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::util {

std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::span<const uint8_t> bytes);  // no padding
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline std::string base64url_encode(std::string_view s) {
  return base64url_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Strict standard decoding: length a multiple of four, padding only at the end, no white space,
// and unused trailing bits zero. Answers none on any violation.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// The same into `out`, whose storage is kept for the next call; false (and out empty) on a violation.
bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out);
// URL-safe decoding; accepts the text with or without its padding.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace corvale::util
