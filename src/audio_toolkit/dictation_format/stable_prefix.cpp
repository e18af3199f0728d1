/*
 * Compares each partial with the one before, releasing the agreed leading words once, and lets the
 * final release what remains and reset the count.
 */
#include "audio_toolkit/dictation_format/stable_prefix.h"

#include <algorithm>

#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

namespace {

template <class Words>
std::string join_from(const Words& words, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::string StablePrefixTracker::on_partial(std::string_view text) {
  const auto parts = unicode::unicode_split(text);
  // An empty partial must leave here, since parts.size() - 1 below would wrap around.
  if (parts.empty()) return {};
  size_t common = 0;
  while (common < parts.size() && common < words_.size() && parts[common] == words_[common]) ++common;
  words_.assign(parts.begin(), parts.end());
  // "the cat" followed by "the cat sat" gives common 2 and stable min(2, 2) = 2, releasing "the
  // cat".
  const size_t stable = std::min(common, parts.size() - 1);
  if (stable <= committed_) return {};
  auto result = join_from(words_, committed_, stable);
  committed_ = stable;
  return result;
}

std::string StablePrefixTracker::on_final(std::string_view text) {
  const auto parts = unicode::unicode_split(text);
  // Committed words are skipped by count, not compared again; a final no longer than that count
  // gives nothing.
  std::string result = committed_ < parts.size() ? join_from(parts, committed_, parts.size()) : std::string();
  words_.clear();
  committed_ = 0;
  return result;
}

}  // namespace corvale::audio_toolkit::dictation_format
