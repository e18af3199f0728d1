/*
 * Turns bytes into base64 text and back through one encoder and one decoder, to which the public
 * functions pass their own alphabet. The encoder indexes the alphabet string directly; the decoder
 * needs the reverse table, which each decoding function builds on its first call and keeps.
 * Padding is stripped before the shared decoder runs, so a '=' still in the text is refused like
 * any foreign character.
 */
#include "util/base64.h"

#include <array>

namespace corvale::util {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    // The leftover bytes sit at the top of v, so the unused low bits are zero, as decode demands.
    // The single byte 0x4D gives indices 19 and 16, hence "TQ", then "==" when padded.
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Maps a character's byte value to its index, 0 to 63, or to -1 when it is foreign. The unsigned
// cast keeps a negative char from indexing before the array.
std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Decodes unpadded groups into out; the final partial group must have zero unused bits. Whole
// groups go four characters at a time: a listing decodes megabytes of sealed fields.
bool decode(std::string_view text, const std::array<int8_t, 256>& t, std::vector<uint8_t>& out) {
  out.clear();
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  // The exact output size, which the unchecked writes through o rely on: 7 characters give 3 + 2 =
  // 5 bytes.
  out.resize(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4, o += 3) {
    const int a = t[in[i]], b = t[in[i + 1]], c = t[in[i + 2]], d = t[in[i + 3]];
    // A -1 among the four makes the OR negative, so one test covers the group.
    if ((a | b | c | d) < 0) return false;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (; i < text.size(); ++i) {
    int8_t v = t[in[i]];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>((acc >> bits) & 0xff);
    }
  }
  // Two leftover characters leave 4 unused bits, three leave 2. "TQ" passes, but "TR" is refused
  // because its last bits are 0001.
  return !(bits > 0 && (acc & ((1u << bits) - 1)) != 0);
}

std::optional<std::vector<uint8_t>> decoded(std::string_view text, const std::array<int8_t, 256>& t) {
  std::vector<uint8_t> out;
  if (!decode(text, t, out)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrl, false); }

bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out) {
  static const auto t = table(kStd);
  out.clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two '=' have gone, so "A===" arrives here as "A=" and fails.
  if (decode(text.substr(0, text.size() - pad), t, out)) return true;
  out.clear();
  return false;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  static const auto t = table(kUrl);
  // Padding counts only when it completes a group: "TQ==" is stripped, while "TQ=" keeps its '='
  // and is refused.
  if (text.size() % 4 == 0) {
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text = text.substr(0, text.size() - pad);
  }
  return decoded(text, t);
}

}  // namespace corvale::util
