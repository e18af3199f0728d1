/*
 * Answers whether a lower-case word is known, so that correction can leave it alone. Three sources
 * are asked by hash (the embedded word list, the separate words of vocabulary terms, and whole
 * terms) before the spelling dictionaries. The first two are built once, on first use, as function
 * statics, whose initialization C++ makes thread-safe; after that they are just read.
 */
#include "audio_toolkit/dictation_format/english_words.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "audio_toolkit/dictation_format/spelling.h"
#include "audio_toolkit/medical_vocabulary.h"
#include "util/string_hash.h"
#include "util/unicode.h"

namespace corvale::resources {
extern const char english_words[];
extern const std::size_t english_words_count;
}  // namespace corvale::resources

namespace corvale::audio_toolkit::dictation_format {
namespace {

uint64_t hash_word(std::string_view w) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a: the words are short, so this beats anything wider
  for (const char c : w) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // The table index uses the low bits alone, so the higher bits are folded into them.
  return h ^ (h >> 29);
}

// Open addressing over offsets into the embedded text: no string is copied, and the table is a
// quarter of a megabyte per hundred thousand words.
class WordTable {
 public:
  WordTable() {
    const std::string_view text(resources::english_words);
    std::vector<std::pair<uint32_t, uint32_t>> kept;  // offset, length
    kept.reserve(resources::english_words_count);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      const auto word = text.substr(pos, end - pos);
      if (!word.empty())
        kept.emplace_back(static_cast<uint32_t>(pos), static_cast<uint32_t>(word.size()));
      pos = end + 1;
    }
    // A power of two lets the mask replace a division, and more than twice the word count keeps at
    // least half the slots empty, so every probe ends. 100,000 words ask for 200,001 slots and get
    // 262,144.
    slots_.assign(std::bit_ceil(kept.size() * 2 + 1), kEmpty);
    mask_ = slots_.size() - 1;
    for (const auto& [offset, length] : kept) {
      size_t i = hash_word(text.substr(offset, length)) & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = offset;
    }
    count_ = kept.size();
    text_ = text;
  }

  bool contains(std::string_view word) const {
    for (size_t i = hash_word(word) & mask_; slots_[i] != kEmpty; i = (i + 1) & mask_) {
      // One byte more than the word is taken and must be the newline, so "process" does not match
      // the start of "processes". The last word of the text therefore needs its newline as well.
      const auto candidate = text_.substr(slots_[i], word.size() + 1);
      if (candidate.size() == word.size() + 1 && candidate.back() == '\n' && candidate.starts_with(word)) return true;
    }
    return false;
  }
  size_t size() const { return count_; }

 private:
  // Marks a free slot, so no word may start at this offset; offsets are 32 bits wide, which limits
  // the text to under 4 GiB.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  std::string_view text_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

const WordTable& table() {
  static const WordTable t;
  return t;
}

}  // namespace

bool is_common_english_word(std::string_view lower) { return table().contains(lower); }

std::size_t common_english_word_count() { return table().size(); }

bool is_vocabulary_word(std::string_view lower) {
  static const util::StringSet words = [] {
    util::StringSet out;
    for (const auto& term : medical_vocabulary::known_terms()) {
      for (size_t pos = 0; pos < term.size();) {
        const auto letter = [](char c) { return unicode::is_ascii_letter(static_cast<unsigned char>(c)); };
        while (pos < term.size() && !letter(term[pos])) ++pos;
        size_t end = pos;
        while (end < term.size() && letter(term[end])) ++end;
        // Shorter parts are skipped: "eustachian tube dysfunction" adds its first and last words
        // but not "tube". Parts are stored in the case the term has, so lower-case lookups rely on
        // lower-case terms.
        if (end - pos >= 5) out.emplace(term.substr(pos, end - pos));
        pos = end;
      }
    }
    return out;
  }();
  return words.contains(lower);
}

bool is_correct_word(std::string_view core, std::string_view lower) {
  // Cheapest first: the spelling dictionaries take microseconds, the tables a hash.
  return is_common_english_word(lower) || is_vocabulary_word(lower) || medical_vocabulary::known_terms().contains(lower) ||
         is_correctly_spelled(core);
}

}  // namespace corvale::audio_toolkit::dictation_format
