/*
 * Rebuilds a text token by token, adding a space inside a token where a punctuation mark joins two
 * words. Tokens with no relevant mark, or with a known extension, are copied whole; the others are
 * scanned character by character, and each mark is judged by its neighbours alone. Empty text
 * gives an empty result.
 */
#include "audio_toolkit/dictation_format/punctuation.h"

#include <array>
#include <vector>

#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

namespace {

constexpr std::array<std::string_view, 16> kNameExtensions = {"ca",  "io",  "co",  "com", "org", "net", "gov",  "edu",
                                                              "pdf", "doc", "txt", "png", "jpg", "csv", "docx", "jpeg"};

// Edge marks are trimmed and case is dropped before the part after the last dot is looked up, so
// "(Report.PDF)," matches through "pdf", while "e.g." leaves "g" and does not.
bool looks_like_file_or_domain(std::string_view token) {
  size_t begin = 0;
  size_t end = token.size();
  while (begin < end && !unicode::is_ascii_alnum(static_cast<unsigned char>(token[begin]))) ++begin;
  while (end > begin && !unicode::is_ascii_alnum(static_cast<unsigned char>(token[end - 1]))) --end;
  const std::string core = unicode::ascii_lowercase(token.substr(begin, end - begin));
  const auto dot = core.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(core).substr(dot + 1);
  for (const auto e : kNameExtensions) {
    if (e == extension) return true;
  }
  return false;
}

bool is_sentence_end(char32_t c) { return c == '.' || c == '!' || c == '?'; }

void append_repaired(std::string& out, std::string_view token) {
  // Characters are tested, but the token's own bytes are copied, so nothing is re-encoded.
  std::u32string c;
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < token.size();) {
    c.push_back(unicode::next_code_point(token, pos));
    // ends[i] is the byte offset just past character i, which lets multi-byte characters be copied
    // whole.
    ends.push_back(pos);
  }
  const size_t n = c.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    out.append(token.substr(begin, ends[i] - begin));
    if (i < 1 || i + 2 > n) continue;  // never after the first or the last character
    const bool has_two_after = i + 2 < n;
    bool space = false;
    if (is_sentence_end(c[i])) {
      // A capital needs a letter after it: "end.The" is split, but "U.S.A" is not. Before lower
      // case, two letters are needed on each side, which keeps "e.g" whole.
      space = (unicode::is_ascii_alnum(c[i - 1]) && unicode::is_ascii_upper(c[i + 1]) && has_two_after &&
               unicode::is_ascii_letter(c[i + 2])) ||
              (i >= 2 && unicode::is_ascii_letter(c[i - 1]) && unicode::is_ascii_letter(c[i - 2]) &&
               unicode::is_ascii_lower(c[i + 1]) && has_two_after && unicode::is_ascii_lower(c[i + 2]));
    } else if (c[i] == ',' || c[i] == ';') {
      // Letters are required on both sides, so "1,000" stays as it is.
      space = unicode::is_ascii_letter(c[i - 1]) && unicode::is_ascii_letter(c[i + 1]);
    }
    if (space) out.push_back(' ');
  }
}

}  // namespace

std::string normalize_glued_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const auto token : unicode::unicode_split(text)) {
    if (!out.empty()) out.push_back(' ');
    // Only these marks are ever repaired, and a name's extension needs its dot.
    if (token.find_first_of(".!?,;") == std::string_view::npos || looks_like_file_or_domain(token))
      out.append(token);
    else
      append_repaired(out, token);
  }
  return out;
}

}  // namespace corvale::audio_toolkit::dictation_format
