#pragma once
// Hidden controls: the characters that make a text typed or pasted into another application read
// otherwise than it is stored. Pure functions, safe from any thread; no state, no locks.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvale::unicode {

// Characters that would make text typed or pasted into another application read otherwise than
// it is stored: C0 and C1 controls and DEL (tab, line feed and carriage return excepted) and the
// bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069).
inline bool is_hidden_control(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  return (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
struct CleanedText {
  std::string text;
  size_t removed = 0;  // hidden controls taken out
};
// The text without its hidden controls; every other byte as it came (ill-formed UTF-8 included).
CleanedText without_hidden_controls(std::string_view text);

}  // namespace corvale::unicode
