/*
 * Both rules work by exclusion: a space is wanted unless the character examined is white space or
 * a listed mark.
 */
#include "delivery/leading_space.h"

#include "native/ax_helpers.h"
#include "util/unicode.h"

namespace corvale::leading_space {


bool needs_leading_space(int32_t pid) {
  const char16_t u = native::cv_char_before_caret(pid);
  // A surrogate is half of a pair, such as the end of an emoji, and can't be classified alone;
  // like zero, it gets no space.
  if (u == 0 || (u >= 0xD800 && u <= 0xDFFF)) return false;
  if (unicode::is_white_space(u)) return false;
  switch (u) {
    case u'"':
    case u'\'':
    case u'(':
    case u'/':
    case u'[':
    case u'{': return false;
    default: return true;
  }
}

bool should_prepend_space(bool leading_space, std::string_view text) {
  if (!leading_space || text.empty()) return false;
  size_t pos = 0;
  const char32_t c = unicode::next_code_point(text, pos);
  if (unicode::is_white_space(c)) return false;
  switch (c) {
    case U'!':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U']':
    case U'}': return false;
    default: return true;
  }
}

}  // namespace corvale::leading_space
