#pragma once
// Custom-word correction: a recognised word becomes one of the user's custom words when it equals
// one apart from case, or when it is misspelled and within a small edit distance of one or sounds
// alike (phonetic key plus consonant skeleton). A correctly spelled word (english_words.h) is what
// the speaker said and only an exact match replaces it. The product name always takes part as the
// first custom word.
//
// A matcher is immutable apart from its caches of per-word answers, which any thread may fill:
// they sit under the matcher's own lock, which nothing else is taken under but the spelling
// dictionaries' lock. The formatters of one word list share one matcher (shared_for), so each
// dictation pays only for the words no earlier one said.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/string_hash.h"

namespace corvale::audio_toolkit::dictation_format {

inline constexpr std::string_view kProductName = "Corvale";

struct PhoneticEntry {
  std::string word;  // as stored, trimmed
  std::string key;
  std::string skeleton;
  uint64_t skeleton_letters = 0;  // letter_set(skeleton)
};

// One bit per byte value (modulo 64) present in the text. An edit changes at most two bits, so
// two texts whose sets differ in more than 2k bits are more than k edits apart: a cheap rejection
// before the distance is computed.
inline uint64_t letter_set(std::string_view text) {
  uint64_t set = 0;
  for (const char c : text) set |= uint64_t{1} << (static_cast<unsigned char>(c) & 63);
  return set;
}
inline bool letter_sets_within(uint64_t a, uint64_t b, unsigned edits) {
  return static_cast<unsigned>(__builtin_popcountll(a ^ b)) <= 2 * edits;
}

struct TokenAffixes {
  std::string_view prefix;
  std::string_view core;  // from the first to the last ASCII letter or digit
  std::string_view suffix;
};

// ASCII letters only, lower case; "kn"/"wr"/"ps" openings, "ph", soft and hard "c" and runs of
// one letter folded.
std::string phonetic_key(std::string_view word);
// The key's first letter, then its consonants other than "h", runs merged across dropped vowels.
std::string consonant_skeleton(std::string_view key);
// Edit distance over code points; gives max + 1 early once no alignment can stay within max, but
// otherwise the exact distance, which may itself exceed max.
unsigned levenshtein_bounded(std::string_view a, std::string_view b, unsigned max);
std::optional<TokenAffixes> split_token_affixes(std::string_view token);

// What the formatter asks of one recognised word, as written (affixes and case included).
struct WordFacts {
  std::string corrected;         // apply_single of the word
  std::string normal;            // normalize_trigger_word of the word
  bool changed = false;          // corrected differs from the word
  std::string letters;           // the ASCII letters of its core, lower-cased
  bool has_core = false;         // it holds an ASCII letter or digit
  bool correct = false;          // its core is spelled right (english_words.h) or is a custom word
  bool opens_split = false;      // its core's phonetic key opens with two letters some entry's key shares
  bool ends_with_break = false;  // trimmed at its end, it ends with one of ! , . : ; ?
};

class DictionaryMatcher {
 public:
  explicit DictionaryMatcher(const std::vector<std::string>& custom_words);
  // The matcher of a word list, built once and kept while the list stays the same: a formatter is
  // made per dictation, and a clinician's words rarely change between two. Safe from any thread.
  static std::shared_ptr<const DictionaryMatcher> shared_for(const std::vector<std::string>& custom_words);

  // The token with its core replaced by a custom word in its stored spelling, or unchanged.
  std::string apply_single(std::string_view token) const;
  // The best sound-alike custom word for a key and its skeleton.
  std::optional<std::string> match_phonetic(std::string_view key, std::string_view skeleton) const;

  // The facts of a word, worked out on its first call and kept for the life of the matcher (at
  // most kMaxCachedWords words; past that the cache starts again, and facts already handed out
  // stay valid with their holders).
  std::shared_ptr<const WordFacts> facts(std::string_view word) const;
  // match_phonetic of the phonetic key of some letters (the lower-cased letters of words run
  // together) and of its skeleton, kept alike: a dictation says the same pairs of words again and
  // again.
  std::optional<std::string> match_letters_phonetic(std::string_view letters) const;
  static constexpr std::size_t kMaxCachedWords = 32768;

  const std::vector<PhoneticEntry>& phonetic_entries() const { return phonetic_entries_; }
  bool has_phonetic_prefix(std::string_view key) const;
  static bool is_protected_word(std::string_view lower);

 private:
  struct EditCandidate {
    std::string lower;
    std::string word;
    uint32_t order = 0;    // place in the custom-word list: the earlier of two equal matches wins
    uint64_t letters = 0;  // letter_set(lower)
  };
  // The candidates that share a first byte: the ASCII ones by length, so that only those within
  // two letters of a word's length are compared; the others (lengths in bytes say little about
  // their letters) all.
  struct EditBucket {
    std::vector<EditCandidate> ascii;
    std::vector<EditCandidate> other;
  };
  // Index of the entries whose key opens with two given letters, in the order they were added.
  static uint16_t prefix_slot(std::string_view key) {
    return static_cast<uint16_t>(static_cast<unsigned char>(key[0]) << 8 | static_cast<unsigned char>(key[1]));
  }
  const std::vector<uint32_t>* entries_with_prefix(std::string_view key) const;
  friend class StreamingDictationFormatter;

  // By the first byte of their lower-case spelling.
  std::array<EditBucket, 256> edit_candidates_;
  std::vector<PhoneticEntry> phonetic_entries_;
  std::unordered_map<std::string, std::string> exact_;
  // Entries by their key's first two letters, each list ordered by key length and then by list
  // order: a key is compared only with the entries whose length window can hold it.
  std::unordered_map<uint16_t, std::vector<uint32_t>> phonetic_by_prefix_;

  mutable std::shared_mutex cache_mu_;
  mutable util::StringMap<std::shared_ptr<const WordFacts>> facts_;
  mutable util::StringMap<std::optional<std::string>> phonetic_matches_;
};

}  // namespace corvale::audio_toolkit::dictation_format
