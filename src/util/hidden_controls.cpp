/*
 * Removes hidden controls by copying the untouched byte runs between them, so kept bytes are never
 * re-encoded.
 */
#include "util/hidden_controls.h"

#include "util/unicode.h"

namespace corvale::unicode {

CleanedText without_hidden_controls(std::string_view text) {
  CleanedText out;
  size_t pos = 0, kept = 0;  // kept: the start of the bytes not yet copied
  out.text.reserve(text.size());
  while (pos < text.size()) {
    const size_t begin = pos;
    const char32_t c = next_code_point(text, pos);
    if (!is_hidden_control(c)) continue;
    // For "ab", U+0001, "c" this appends "ab", and kept then becomes 3.
    out.text.append(text.substr(kept, begin - kept));
    kept = pos;
    ++out.removed;
  }
  if (out.removed == 0) {
    out.text.assign(text);
    return out;
  }
  out.text.append(text.substr(kept));
  return out;
}

}  // namespace corvale::unicode
