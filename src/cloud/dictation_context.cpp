/*
 * Takes a snapshot of the frontmost application and its focused field for a dictation. Each native
 * read fills a zeroed buffer that is decoded to UTF-8, then either reduced to header-friendly
 * ASCII or kept only if it has visible text. A read that fails leaves its field empty instead of
 * failing the capture.
 */
#include "cloud/dictation_context.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "native/ax_helpers.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {
namespace {


// The bytes before the first NUL, decoded with every invalid sequence as U+FFFD.
std::string decode(const std::vector<char>& buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  const std::string_view bytes(buffer.data(), static_cast<size_t>(end - buffer.begin()));
  std::string out;
  size_t pos = 0;
  while (pos < bytes.size()) unicode::append_utf8(out, unicode::next_code_point(bytes, pos));
  return out;
}

template <class Fill>
std::optional<std::string> read_text(size_t size, Fill fill) {
  std::vector<char> buffer(size, '\0');
  if (!fill(buffer.data(), size)) return std::nullopt;
  auto text = decode(buffer);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> keep_if_visible(std::optional<std::string> text) {
  if (!text || unicode::unicode_trim(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

// Characters outside printable ASCII are dropped, not replaced, so "Café" becomes "Caf" and line
// breaks cannot reach a header. The limit applies before trimming, so the result may be shorter
// than n.
std::optional<std::string> sanitize_header_ascii(std::string_view text, size_t n) {
  std::string kept;
  for (char c : text) {
    if (kept.size() >= n) break;
    if (c >= 32 && c <= 126) kept.push_back(c);
  }
  auto trimmed = unicode::unicode_trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

DictationContext capture_dictation_context() {
  DictationContext context;
  const int32_t pid = native::cv_frontmost_pid();
  if (auto name = read_text(256, [](char* b, size_t s) { return native::cv_frontmost_app_name(b, s); }))
    context.app_name = sanitize_header_ascii(*name, 80);
  // The name needs no pid and is kept; the reads below need one.
  if (pid <= 0) return context;
  if (auto kind = read_text(32, [&](char* b, size_t s) { return native::cv_focused_field_kind(pid, b, s); }))
    context.field_kind = sanitize_header_ascii(*kind, 24);
  // Buffers allow four bytes, UTF-8's longest encoding, per requested unit plus 16: 4 × 240 + 16 =
  // 976.
  context.text_before_caret =
      keep_if_visible(read_text(976, [&](char* b, size_t s) { return native::cv_text_before_caret(pid, 240, b, s); }));
  context.selected_text =
      keep_if_visible(read_text(16016, [&](char* b, size_t s) { return native::cv_selected_text(pid, 4000, b, s); }));
  context.pid = pid;
  return context;
}

}  // namespace corvale::cloud_dictation
