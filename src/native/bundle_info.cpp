/*
 * Finds the application bundle around an executable's path, pulls two strings out of that bundle's
 * property list, and orders version strings. read_bundle_info loads the whole list into memory and
 * runs plist_string over it once per key; plist_string scans the text by hand instead of building
 * a document, and passes the raw value through xml_unescape. Nothing is kept between calls.
 */
#include "native/bundle_info.h"

#include <fstream>
#include <sstream>

namespace corvale::native {
namespace {

// Works in a single pass over the input and never rescans its output, so "&amp;lt;" gives the text
// "&lt;" and not "<".
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    auto end = s.find(';', i);
    // An ampersand with no semicolon anywhere after it is ordinary text and is kept.
    if (end == std::string_view::npos) {
      out += s[i];
      continue;
    }
    auto entity = s.substr(i + 1, end - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.starts_with('#')) {
      unsigned long cp = 0;
      try {
        // Hexadecimal and decimal forms meet here: "#x41" and "#65" both give 65, the letter A.
        // With no digits to read, stoul throws and the replacement character is used.
        cp = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X')
                 ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                 : std::stoul(std::string(entity.substr(1)));
      } catch (...) {
        cp = 0xFFFD;
      }
      // Zero, surrogate halves and values above the Unicode range become U+FFFD, so the branches
      // below only ever encode valid code points.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) cp = 0xFFFD;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        // For example 0x20AC gives the bytes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out.append(s.substr(i, end - i + 1));
    }
    // Stops on the semicolon; the loop's own increment steps past it.
    i = end;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Compares path names only and never looks at the disk, so a matching path is answered even when
// no such bundle exists.
std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  auto p1 = executable.parent_path();
  if (!p1.has_parent_path()) return std::nullopt;
  auto p2 = p1.parent_path();
  if (!p2.has_parent_path() || p2 == p2.root_path()) return std::nullopt;
  auto p3 = p2.parent_path();
  if (p1.filename() != "MacOS" || p2.filename() != "Contents" || p3.extension() != ".app") return std::nullopt;
  return p3;
}

std::optional<std::string> plist_string(std::string_view xml, std::string_view key) {
  // Keys of nested dictionaries count only at depth one: the top-level dictionary's own.
  const std::string wanted = "<key>" + std::string(key) + "</key>";
  // A top-level key is seen at depth 1. Inside a nested dictionary the depth is 2 or more, so a
  // key of the same name there is passed over.
  int depth = 0;
  for (size_t i = 0; i < xml.size();) {
    // Comments are skipped whole; a dictionary tag inside one would otherwise upset the depth
    // count.
    if (xml.compare(i, 4, "<!--") == 0) {
      auto end = xml.find("-->", i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
    } else if (xml.compare(i, 6, "<dict>") == 0) {
      ++depth;
      i += 6;
    } else if (xml.compare(i, 7, "</dict>") == 0) {
      --depth;
      i += 7;
    } else if (depth == 1 && xml.compare(i, wanted.size(), wanted) == 0) {
      i += wanted.size();
      while (i < xml.size() && is_space(xml[i])) ++i;
      // The first matching key decides: if its value is not a string element, the answer is none
      // and the scan does not go on.
      if (xml.compare(i, 8, "<string>") != 0) return std::nullopt;
      auto end = xml.find("</string>", i + 8);
      if (end == std::string_view::npos) return std::nullopt;
      return xml_unescape(xml.substr(i + 8, end - i - 8));
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<BundleInfo> read_bundle_info(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto xml = text.str();
  BundleInfo info;
  info.identifier = plist_string(xml, "CFBundleIdentifier");
  // An empty identifier counts as missing, so callers need to test only the optional.
  if (info.identifier && info.identifier->empty()) info.identifier.reset();
  info.short_version = plist_string(xml, "CFBundleShortVersionString").value_or("");
  return info;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Runs are compared as text without leading zeros, so their length cannot overflow an
      // integer. The longer run is the larger number ("10" over "9"), and equal lengths compare
      // digit by digit; "01" equals "1".
      auto x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // With everything equal so far, the text with something left is the greater: "1.0.1" comes after
  // "1.0".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace corvale::native
