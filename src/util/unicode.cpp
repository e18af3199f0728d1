/*
 * Walks UTF-8 text by byte offset and leaves character properties and non-ASCII case mapping to
 * ICU. Forward reading goes through decode, which the header's next_code_point reaches by way of
 * next_multibyte for bytes from 0x80 on; prev_code_point is its backward counterpart. Counting,
 * trimming and unicode_split are loops over these two, while first_invalid_utf8 and lossy_utf8
 * call decode directly because they must tell an ill-formed sequence from a genuine U+FFFD. ASCII
 * is mostly handled before ICU is asked. Trimming and splitting return views into the caller's
 * text, which must outlive them.
 */
#include "util/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvale::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const uint8_t* bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The code point at pos, or a negative value for an ill-formed subpart; moves pos past either.
UChar32 decode(std::string_view text, size_t& pos) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(pos);
  U8_NEXT(bytes(text), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<size_t>(i);
  return c;
}

// Turns the category into a single bit, so one AND can test for several categories at once.
uint32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

enum class Case { Lower, Upper };

// Works on the whole string because a mapping can change the length: upper-casing "ß" gives "SS".
// The ASCII branch keeps the length and changes letters in place.
std::string map_case(std::string_view text, Case to) {
  if (is_ascii(text)) {
    std::string out(text);
    for (auto& c : out) {
      if (to == Case::Lower && is_ascii_upper(static_cast<unsigned char>(c))) c = static_cast<char>(c + ('a' - 'A'));
      if (to == Case::Upper && is_ascii_lower(static_cast<unsigned char>(c))) c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  // Ill-formed input becomes U+FFFD here, so the result is well-formed even if the text was not.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to == Case::Lower) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  // Through the C call rather than toUTF8String, whose byte sink derives from a class of the
  // library: a type the program defines on top of it ties the program to the library at exec.
  std::string out;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // The first call has no buffer and only measures: "é" is one UTF-16 unit but gives a length of
  // 2.
  u_strToUTF8WithSub(nullptr, 0, &length, u.getBuffer(), u.length(), 0xFFFD, nullptr, &status);
  out.resize(static_cast<size_t>(length));
  // Measuring leaves a buffer overflow status behind, and ICU functions do nothing when entered
  // with a failure status, so it must be cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, nullptr, u.getBuffer(), u.length(), 0xFFFD, nullptr, &status);
  return out;
}

}  // namespace

namespace detail {

char32_t next_multibyte(std::string_view text, size_t& pos) {
  const UChar32 c = decode(text, pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space_beyond_ascii(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace detail

char32_t prev_code_point(std::string_view text, size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos - 1]);
  if (byte < 0x80) {
    --pos;
    return byte;
  }
  UChar32 c = 0;
  // In "aé" (3 bytes) with pos at 3, the step back passes A9 and C3, leaves pos at 1 and yields
  // U+00E9.
  auto i = static_cast<int32_t>(pos);
  U8_PREV(bytes(text), 0, i, c);
  pos = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t last_code_point(std::string_view text) {
  if (text.empty()) return 0;
  size_t pos = text.size();
  return prev_code_point(text, pos);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room for the loop to run
  // without reallocating.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

size_t code_point_count(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (error) {
    out.append(kReplacement);
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

size_t utf8_boundary_at_or_before(std::string_view text, size_t at) {
  // Also keeps the loop below from reading text[at] past the end. In "aé" an offset of 2 falls on
  // the continuation byte A9 and moves back to 1.
  if (at >= text.size()) return text.size();
  while (at > 0 && U8_IS_TRAIL(static_cast<uint8_t>(text[at]))) --at;
  return at;
}

std::optional<size_t> first_invalid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // Notes are mostly ASCII: eight bytes at a time while no byte has its high bit set.
    uint64_t word;
    // memcpy makes the read valid at any alignment. When the loop stops, either fewer than eight
    // bytes remain or one of the next eight is not ASCII, so the code below goes on one character
    // at a time.
    while (pos + 8 <= text.size() && (std::memcpy(&word, text.data() + pos, 8), (word & 0x8080808080808080ull) == 0))
      pos += 8;
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // decode moves pos past the bad bytes, so the start is kept for the answer.
    const size_t at = pos;
    if (decode(text, pos) < 0) return at;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t at = pos;
    if (decode(bytes, pos) >= 0) continue;
    // Good text is copied in runs, only when a bad sequence interrupts it. For the bytes 'a', FF,
    // 'b', at is 1 and pos is 2: "a" and U+FFFD are appended, copied becomes 2, and the final
    // append adds "b".
    out.append(bytes.substr(copied, at - copied));
    out.append(kReplacement);
    copied = pos;
  }
  out.append(bytes.substr(copied));
  return out;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return (category_mask(c) & U_GC_L_MASK) != 0;
}

bool is_mark(char32_t c) { return (category_mask(c) & U_GC_M_MASK) != 0; }

bool is_number(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return (category_mask(c) & U_GC_N_MASK) != 0;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_word_char(char32_t c) {
  // The underscore is the only ASCII connector punctuation, so this shortcut agrees with the
  // property test below.
  if (c < 0x80) return is_ascii_alnum(c) || c == '_';
  // Of the numbers, decimal digits are admitted by category and letter numbers as alphabetic; "½"
  // is a number to is_number but no word character.
  return is_alphabetic(c) || (category_mask(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lowercase(std::string_view text) { return map_case(text, Case::Lower); }
std::string unicode_uppercase(std::string_view text) { return map_case(text, Case::Upper); }

std::string_view ascii_trim_start(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  // Text made up only of trimmed bytes gives an empty view at its end, still inside the original.
  return begin == std::string_view::npos ? text.substr(text.size()) : text.substr(begin);
}

std::string_view ascii_trim_end(std::string_view text, std::string_view chars) {
  const size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view ascii_trim(std::string_view text, std::string_view chars) {
  return ascii_trim_end(ascii_trim_start(text, chars), chars);
}

std::string_view unicode_trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    // The offset moves on only once the character is known to be white space, so the first other
    // character stays in the result.
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view unicode_trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t prev = end;
    if (!is_white_space(prev_code_point(text, prev))) break;
    end = prev;
  }
  return text.substr(0, end);
}

std::string_view unicode_trim(std::string_view text) { return unicode_trim_end(unicode_trim_start(text)); }

std::string unicode_trimmed(std::string_view text) { return std::string(unicode_trim(text)); }

namespace {

// is_space must move pos past the character it tests, whatever it answers, or the loop would not
// end. start is npos between parts: in " ab c" it becomes 1, the space at 3 closes "ab", and "c"
// is added after the loop.
template <class IsSpace>
std::vector<std::string_view> split_at(std::string_view text, IsSpace is_space) {
  std::vector<std::string_view> parts;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const size_t here = pos;
    if (is_space(text, pos)) {
      if (start != std::string_view::npos) parts.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::vector<std::string_view> ascii_split(std::string_view text) {
  // Testing single bytes cannot cut a character, since every byte of a multi-byte sequence is 0x80
  // or above. A no-break space therefore stays inside a part here, while unicode_split divides at
  // it.
  return split_at(
      text, [](std::string_view t, size_t& pos) { return is_ascii_white_space(static_cast<unsigned char>(t[pos++])); });
}

std::vector<std::string_view> unicode_split(std::string_view text) {
  return split_at(text, [](std::string_view t, size_t& pos) { return is_white_space(next_code_point(t, pos)); });
}

}  // namespace corvale::unicode
