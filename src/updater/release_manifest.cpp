/*
 * Turns the JSON of a release manifest into a Manifest and puts versions in order. parse() refuses
 * the body at the first required field that is missing or of the wrong type, while notes and date
 * of the wrong type are passed over. It runs the version through parse_semver(), so a caller may
 * parse m.version again and count on a result. compare() expects values that parse_semver() made.
 */
#include "updater/release_manifest.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace corvale::release_manifest {
namespace {

using nlohmann::json;

// Leading zeros are refused, so "0" passes and "01" does not. from_chars reports overflow through
// ec, and the end test catches trailing characters, as in "1a".
std::optional<unsigned long long> number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool valid_dotted(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    auto end = s.find('.', start);
    auto id = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_identifier_char(c)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part goes first because it may hold a "-" itself: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_dotted(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_dotted(v.pre)) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;  // a release outranks its pre-releases
  if (b.pre.empty()) return -1;
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    auto xd = x.find('.'), yd = y.find('.');
    auto xi = x.substr(0, xd), yi = y.substr(0, yd);
    bool xn = all_digits(xi), yn = all_digits(yi);
    if (xn && yn) {
      // The longer number is taken as the larger, so "2" ranks below "10" without a conversion
      // that a long run of digits could overflow; at equal length, text order is number order.
      if (xi.size() != yi.size()) return xi.size() < yi.size() ? -1 : 1;
      if (int c = xi.compare(yi); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = xi.compare(yi); c != 0) {
      return c < 0 ? -1 : 1;
    }
    bool x_more = xd != std::string_view::npos, y_more = yd != std::string_view::npos;
    // The identifiers so far were equal, so the side with more left ranks higher: "beta" comes
    // before "beta.1".
    if (!x_more || !y_more) return x_more == y_more ? 0 : (x_more ? 1 : -1);
    x = x.substr(xd + 1);
    y = y.substr(yd + 1);
  }
}

Result<Manifest> parse(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the answer is not a JSON object");
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return fail("the manifest has no version");
  Manifest m;
  m.version = version->get<std::string>();
  if (!parse_semver(m.version)) return fail("the manifest's version {} is not a semantic version", m.version);
  if (auto notes = j.find("notes"); notes != j.end() && notes->is_string()) m.notes = notes->get<std::string>();
  if (auto date = j.find("pub_date"); date != j.end() && date->is_string()) m.pub_date = date->get<std::string>();
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return fail("the manifest has no platforms");
  // A missing platform is not an error: entry stays empty, which tells the caller that this
  // release has nothing for it. An entry that is present must be complete.
  if (auto e = platforms->find(std::string(kPlatform)); e != platforms->end()) {
    if (!e->is_object() || !e->contains("url") || !(*e)["url"].is_string() || !e->contains("signature") ||
        !(*e)["signature"].is_string())
      return fail("the {} entry has no url or signature", kPlatform);
    m.entry = PlatformEntry{(*e)["url"].get<std::string>(), (*e)["signature"].get<std::string>()};
    if (auto size = e->find("size"); size != e->end()) {
      // Negative, fractional and quoted sizes fail here; passing over them would silently drop the
      // manifest's limit on the download.
      if (!size->is_number_unsigned()) return fail("the {} entry's size is not a number of bytes", kPlatform);
      m.entry->size = size->get<uint64_t>();
    }
  }
  m.raw_json = std::string(body);
  return m;
}

}  // namespace corvale::release_manifest
