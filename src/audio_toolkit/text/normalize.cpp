/*
 * Tidies transcript spacing in two passes over UTF-8 bytes and a final trim. The first pass drops
 * blanks before punctuation, and its result feeds the second, which closes up split contractions.
 * Both build their output lazily: copied marks how much input has been dealt with, and text that
 * needs no change is returned without being assembled piece by piece.
 */
#include "audio_toolkit/text/normalize.h"

#include <array>

#include "util/unicode.h"

namespace corvale::audio_toolkit::text {
namespace {

// Both patterns are matched by hand over the UTF-8 bytes, leftmost-first with greedy blank runs:
//   punctuation  [\t ]+[,.;:!?，。！？、]
//   contraction  (\p{L})[\t ]+(['’])[\t ]*(s|t|re|ve|ll|d|m)\b
// Working on bytes keeps any malformed input bytes exactly as they came.

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Byte length of the punctuation mark at i, or 0.
std::size_t punctuation_at(std::string_view s, std::size_t i) {
  // The caller must ensure that i is inside s.
  switch (s[i]) {
    case ',':
    case '.':
    case ';':
    case ':':
    case '!':
    case '?': return 1;
    default: break;
  }
  static constexpr std::array<std::string_view, 5> kWide = {"\uFF0C", "\u3002", "\uFF01", "\uFF1F", "\u3001"};
  for (auto w : kWide) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

std::string punctuation_pass(std::string_view s) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // input bytes up to here are already in out
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_blank(s[i])) {
      // Stepping by single bytes is enough, because space and tab never occur inside a multi-byte
      // UTF-8 sequence.
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_blank(s[j])) ++j;
    std::size_t plen = j < s.size() ? punctuation_at(s, j) : 0;
    if (plen == 0) {
      i = j;
      continue;
    }
    std::size_t end = j + plen;
    bool keep = false;
    char mark = s[j];
    // Only these three marks can stand between numbers, as in "2 . 5". A run at the very start has
    // nothing before it, so its blanks are removed.
    if (plen == 1 && (mark == ',' || mark == '.' || mark == ':') && i > 0) {
      std::size_t b = i;
      char32_t before = unicode::prev_code_point(s, b);
      std::size_t a = end;
      char32_t after = 0;
      bool found = false;
      // Looks past whitespace, line breaks included, for the next visible character. "5 ." at the
      // end of the text finds none and becomes "5.".
      while (a < s.size()) {
        after = unicode::next_code_point(s, a);
        if (!unicode::is_white_space(after)) {
          found = true;
          break;
        }
      }
      keep = found && unicode::is_number(before) && unicode::is_number(after);
    }
    if (!keep) {
      if (!changed) out.reserve(s.size());
      changed = true;
      // Copies everything since the last edit up to the blank run, then the mark, leaving out only
      // the blanks between them.
      out.append(s.substr(copied, i - copied));
      out.append(s.substr(j, plen));
      copied = end;
    }
    // A kept mark leaves copied where it was, so its blanks go out with the next stretch of input.
    i = end;
  }
  if (!changed) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

constexpr std::string_view kTypographicApostrophe = "\u2019";

std::size_t apostrophe_at(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (s.substr(i, kTypographicApostrophe.size()) == kTypographicApostrophe) return kTypographicApostrophe.size();
  return 0;
}

// Length of a contraction suffix at i that ends at a word boundary, or 0.
std::size_t suffix_at(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 7> kSuffixes = {"s", "t", "re", "ve", "ll", "d", "m"};
  for (auto suf : kSuffixes) {
    if (s.substr(i, suf.size()) != suf) continue;
    std::size_t e = i + suf.size();
    // The end of the text counts as a word boundary; otherwise the next character must not be a
    // word character, so "'still" is not taken for the suffix "s".
    if (e == s.size()) return suf.size();
    std::size_t k = e;
    if (!unicode::is_word_char(unicode::next_code_point(s, k))) return suf.size();
  }
  return 0;
}

std::string contraction_pass(std::string s) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t letter_end = i;
    char32_t c = unicode::next_code_point(s, letter_end);
    // A blank must directly follow the letter, so "isn' t" is left as it is.
    if (!unicode::is_letter(c) || letter_end >= s.size() || !is_blank(s[letter_end])) {
      i = letter_end;
      continue;
    }
    std::size_t j = letter_end;
    while (j < s.size() && is_blank(s[j])) ++j;
    std::size_t alen = j < s.size() ? apostrophe_at(s, j) : 0;
    std::size_t k = j + alen;
    while (alen > 0 && k < s.size() && is_blank(s[k])) ++k;
    std::size_t slen = alen > 0 && k < s.size() ? suffix_at(s, k) : 0;
    if (slen == 0) {
      // Resumes right after the letter, so nothing beyond it is skipped when the match fails.
      i = letter_end;
      continue;
    }
    if (!changed) out.reserve(s.size());
    changed = true;
    // For "isn 't" this appends "isn", then "'" and "t"; scanning resumes after the suffix.
    out.append(s, copied, letter_end - copied);
    out.append(s, j, alen);
    out.append(s, k, slen);
    copied = i = k + slen;
  }
  if (!changed) return s;
  out.append(s, copied);
  return out;
}

}  // namespace

std::string normalize_transcript(std::string_view text) {
  std::string result = contraction_pass(punctuation_pass(text));
  std::string_view trimmed = unicode::unicode_trim(result);
  // trimmed views result, so it is copied into a new string before result goes away.
  if (trimmed.size() == result.size()) return result;
  return std::string(trimmed);
}

}  // namespace corvale::audio_toolkit::text
