/*
 * Corrects recognised words towards a list of custom words. The constructor builds an exact table,
 * near-spelling candidates grouped by first byte, and sound entries grouped by key prefix.
 * apply_single tries them in that order and stops at the first hit; once the exact table has
 * missed, protected and correctly spelled words are left alone. facts and match_letters_phonetic
 * put size-limited caches in front of this work, and those caches are what the lock guards, since
 * matching only reads the tables. shared_for keeps the matcher of the latest list for reuse.
 */
#include "audio_toolkit/dictation_format/matcher.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "audio_toolkit/dictation_format/english_words.h"
#include "audio_toolkit/dictation_format/macros.h"
#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {

namespace {

// Shortened spellings of the product name that recognisers produce, always mapped to it.
constexpr std::array<std::string_view, 3> kProductNearMisses = {"corval", "corvel", "covale"};

// A core of four bytes or fewer can be changed by the exact table alone.
constexpr size_t kMinCoreBytes = 5;
// A shorter custom word is still found exactly but is not offered as a near spelling.
constexpr size_t kMinEditCandidateBytes = 5;
// Two edits are allowed when both words reach this length; otherwise one.
constexpr size_t kLongWordBytes = 8;
// Counts letters of the phonetic key, not of the word: "phone" has five letters but its key "fone"
// has four.
constexpr size_t kMinSingleWordKey = 6;
// A custom word with a shorter key, or a skeleton below the next limit, takes no part in matching
// by sound.
constexpr size_t kMinEntryKey = 7;
constexpr size_t kMinEntrySkeleton = 4;

// Common words that spelling and sound matching must leave alone. apply_single asks after the
// exact lookup, so a custom word spelled like one of these still takes effect.
const std::unordered_set<std::string_view>& protected_words() {
  static const std::unordered_set<std::string_view> words = {
      "about",  "after", "again",  "being", "below", "between", "could", "doing", "during", "every", "first",
      "found",  "great", "having", "house", "large", "might",   "never", "other", "place",  "point", "right",
      "should", "since", "small",  "sound", "still", "study",   "their", "there", "these",  "thing", "think",
      "those",  "three", "under",  "water", "where", "which",   "while", "world", "would",  "write", "years"};
  return words;
}

// Edit distance with two rows: prev[j] is the cost of turning the items of a read so far into the
// first j items of b. It serves both bytes and code points. A result up to max is exact; a larger
// one only means too far and need not be max + 1.
template <class A, class B>
unsigned levenshtein_rows(const A& a, const B& b, unsigned max) {
  const size_t n = b.size();
  constexpr size_t kStack = 64;
  std::array<unsigned, kStack + 1> stack_prev, stack_cur;  // every cell read is written first
  std::vector<unsigned> heap_prev, heap_cur;
  unsigned* prev = stack_prev.data();
  unsigned* cur = stack_cur.data();
  if (n > kStack) {
    heap_prev.resize(n + 1);
    heap_cur.resize(n + 1);
    prev = heap_prev.data();
    cur = heap_cur.data();
  }
  for (size_t j = 0; j <= n; ++j) prev[j] = static_cast<unsigned>(j);
  for (size_t i = 0; i < a.size(); ++i) {
    cur[0] = static_cast<unsigned>(i + 1);
    unsigned row_min = cur[0];
    for (size_t j = 0; j < n; ++j) {
      const unsigned cost = a[i] == b[j] ? 0 : 1;
      cur[j + 1] = std::min({prev[j] + cost, prev[j + 1] + 1, cur[j] + 1});
      row_min = std::min(row_min, cur[j + 1]);
    }
    // The smallest value of a row cannot fall in later rows, so the final distance is already
    // known to exceed max.
    if (row_min > max) return max + 1;
    // After the swap prev holds the newest row, which is why the result is read from prev; with an
    // empty a it is still the first row and gives n.
    std::swap(prev, cur);
  }
  return prev[n];
}

// The distance of two ASCII strings when it is at most k, else k + 1. Only cells within k of the
// diagonal are computed: no alignment that costs at most k leaves that band.
unsigned levenshtein_within(std::string_view a, std::string_view b, unsigned k) {
  const size_t n = a.size(), m = b.size();
  // Each surplus character costs at least one edit, so a larger length gap rules the pair out.
  if ((n > m ? n - m : m - n) > k) return k + 1;
  constexpr size_t kStack = 64;
  // The stack rows hold b up to 64 characters. The general routine may return more than k + 1, so
  // its result is cut to the promised value.
  if (m > kStack) return std::min(levenshtein_rows(a, b, k), k + 1);
  // Stands for any cost over the limit. Cells are capped at it, so additions cannot grow without
  // end.
  const unsigned inf = k + 1;
  std::array<unsigned, kStack + 1> prev, cur;
  for (size_t j = 0; j <= m; ++j) prev[j] = j <= k ? static_cast<unsigned>(j) : inf;
  for (size_t i = 1; i <= n; ++i) {
    // The band of row i: with k = 1, row 4 covers columns 3 to 5.
    const size_t lo = i > k ? i - k : 1;
    const size_t hi = std::min(m, i + k);
    // The cell left of the band is read by the first step of the inner loop, so it must be set. In
    // column 0 it is the cost of deleting i characters.
    cur[lo - 1] = lo == 1 && i <= k ? static_cast<unsigned>(i) : inf;
    unsigned row_min = cur[lo - 1];
    for (size_t j = lo; j <= hi; ++j) {
      const unsigned sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      const unsigned del = j <= i - 1 + k ? prev[j] + 1 : inf;  // prev[j] lies in the band of row i - 1
      const unsigned v = std::min({sub, del, cur[j - 1] + 1, inf});
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (hi < m) cur[hi + 1] = inf;
    if (row_min > k) return inf;
    std::swap(prev, cur);
  }
  return std::min(prev[m], inf);
}

}  // namespace

// Reduces a word to a rough key of how it sounds, so that different spellings can meet: "Physics"
// becomes "fisiks" and "Knox" becomes "noks". Characters other than ASCII letters are dropped, so
// a phrase with spaces gives one joined key, and a word without such letters gives an empty one.
std::string phonetic_key(std::string_view word) {
  std::string letters;
  letters.reserve(word.size());
  for (const char c : word) {
    if (unicode::is_ascii_letter(static_cast<unsigned char>(c))) letters.push_back(unicode::ascii_lower(c));
  }
  if (letters.empty()) return {};

  size_t from = 0;  // a silent first letter is skipped
  if (letters.size() >= 2) {
    const auto head = std::string_view(letters).substr(0, 2);
    if (head == "kn" || head == "wr" || head == "ps") from = 1;
  }

  // "ph" folds into "f" as it is read; the letter after it only matters when it is "e", "i" or
  // "y", which no fold produces, so it is read unfolded.
  std::string key;
  key.reserve(letters.size() + 2);
  // Repeats are dropped in the key, after folding, so "ck" gives a single "k" just as "kk" does.
  auto put = [&key](char c) {
    if (key.empty() || key.back() != c) key.push_back(c);
  };
  for (size_t i = from; i < letters.size(); ++i) {
    char c = letters[i];
    if (c == 'p' && i + 1 < letters.size() && letters[i + 1] == 'h') {
      c = 'f';
      // Steps over the "h", so that next below is the letter after the pair.
      ++i;
    }
    const char next = i + 1 < letters.size() ? letters[i + 1] : '\0';
    switch (c) {
      // In "cycle" the first "c" stands before "y" and gives "s", the second before "l" and gives
      // "k": the key is "sikle".
      case 'c': put(next == 'e' || next == 'i' || next == 'y' ? 's' : 'k'); break;
      case 'q': put('k'); break;
      case 'x':
        put('k');
        put('s');
        break;
      case 'y': put('i'); break;
      case 'z': put('s'); break;
      default: put(c); break;
    }
  }
  return key;
}

// Keeps the first letter, even a vowel, then drops vowels, "h" and repeats. The repeat test looks
// at the last letter kept, so equal consonants with just vowels between them merge: "banana" gives
// "bn". The list has no "y" because phonetic_key has already turned it into "i".
std::string consonant_skeleton(std::string_view key) {
  if (key.empty()) return {};
  std::string skeleton(1, key.front());
  for (const char c : key.substr(1)) {
    if (std::string_view("aehiou").find(c) != std::string_view::npos || c == skeleton.back()) continue;
    skeleton.push_back(c);
  }
  return skeleton;
}

// Exact up to max; a larger result only means too far. Text with non-ASCII characters is measured
// in code points, so "é" against "e" costs one edit rather than two.
unsigned levenshtein_bounded(std::string_view a, std::string_view b, unsigned max) {
  if (unicode::is_ascii(a) && unicode::is_ascii(b)) {
    const size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (diff > max) return max + 1;
    if (a.empty()) return static_cast<unsigned>(b.size());
    return levenshtein_rows(a, b, max);
  }
  const auto ca = unicode::to_code_points(a);
  const auto cb = unicode::to_code_points(b);
  const size_t diff = ca.size() > cb.size() ? ca.size() - cb.size() : cb.size() - ca.size();
  if (diff > max) return max + 1;
  if (ca.empty()) return static_cast<unsigned>(cb.size());
  return levenshtein_rows(ca, cb, max);
}

// Splits "(Hello)," into "(", "Hello" and "),". The parts are views into the token, which must
// outlive them. The test is on ASCII, so an accented letter at an edge lands in the prefix or
// suffix; a token without ASCII letters or digits gives none.
std::optional<TokenAffixes> split_token_affixes(std::string_view token) {
  const auto alnum = [](char c) { return unicode::is_ascii_alnum(static_cast<unsigned char>(c)); };
  const auto first = std::find_if(token.begin(), token.end(), alnum);
  if (first == token.end()) return std::nullopt;
  // base() of the reverse iterator points just past the last letter or digit, so it serves as an
  // exclusive end.
  const auto last = std::find_if(token.rbegin(), token.rend(), alnum).base();
  const auto begin = static_cast<size_t>(first - token.begin());
  const auto end = static_cast<size_t>(last - token.begin());
  return TokenAffixes{token.substr(0, begin), token.substr(begin, end - begin), token.substr(end)};
}

DictionaryMatcher::DictionaryMatcher(const std::vector<std::string>& custom_words) {
  // Entered first, and add skips a key that is already present, so a custom word spelled like one
  // of these cannot replace the mapping.
  for (const auto spelling : kProductNearMisses) exact_.emplace(spelling, kProductName);

  // Rank used to settle equal distances in favour of the earlier word. The product name is added
  // first and gets 0.
  uint32_t order = 0;
  std::unordered_set<std::string> entry_keys;  // the first entry of a key wins
  auto add = [this, &order, &entry_keys](std::string_view word) {
    const auto trimmed = unicode::unicode_trim(word);
    if (trimmed.empty()) return;
    std::string t(trimmed);
    std::string lower = unicode::ascii_lowercase(t);
    // A phrase with a space cannot equal a single token, so it skips both spelling tables, but it
    // still gets a phonetic entry below.
    if (t.find(' ') == std::string::npos && !exact_.contains(lower)) {
      exact_.emplace(lower, t);
      if (lower.size() >= kMinEditCandidateBytes) {
        // Candidates are grouped by first byte, so a near spelling must begin with the same byte
        // as the word heard.
        auto& bucket = edit_candidates_[static_cast<unsigned char>(lower.front())];
        auto& list = unicode::is_ascii(lower) ? bucket.ascii : bucket.other;
        list.push_back({lower, t, order, letter_set(lower)});
      }
    }
    ++order;
    auto key = phonetic_key(t);
    auto skeleton = consonant_skeleton(key);
    if (key.size() >= kMinEntryKey && skeleton.size() >= kMinEntrySkeleton && entry_keys.insert(key).second) {
      // The size before the push_back below is the slot the new entry will take.
      phonetic_by_prefix_[prefix_slot(key)].push_back(static_cast<uint32_t>(phonetic_entries_.size()));
      // Taken before the next statement moves the skeleton away.
      const uint64_t letters = letter_set(skeleton);
      phonetic_entries_.push_back({std::move(t), std::move(key), std::move(skeleton), letters});
    }
  };
  exact_.reserve(custom_words.size() + kProductNearMisses.size() + 1);
  entry_keys.reserve(custom_words.size() + 1);
  phonetic_entries_.reserve(custom_words.size() + 1);
  add(kProductName);
  for (const auto& w : custom_words) add(w);
  // Ordered by length because apply_single finds its starting point by binary search and stops at
  // the first word that is too long.
  for (auto& bucket : edit_candidates_) {
    std::stable_sort(bucket.ascii.begin(), bucket.ascii.end(),
                     [](const EditCandidate& a, const EditCandidate& b) { return a.lower.size() < b.lower.size(); });
  }
  // Only the slot lists are sorted. The entries stay in place, since the slots are positions in
  // that vector and also record which word came first.
  for (auto& [prefix, slots] : phonetic_by_prefix_) {
    std::stable_sort(slots.begin(), slots.end(), [this](uint32_t a, uint32_t b) {
      return phonetic_entries_[a].key.size() < phonetic_entries_[b].key.size();
    });
  }
}

// Remembers one matcher, for the most recent list; a list with the same words in another order
// counts as different. Holders of an earlier matcher keep it alive through their shared pointer.
std::shared_ptr<const DictionaryMatcher> DictionaryMatcher::shared_for(const std::vector<std::string>& custom_words) {
  static std::mutex mu;
  static std::vector<std::string> words;
  static std::shared_ptr<const DictionaryMatcher> built;
  {
    std::lock_guard lock(mu);
    if (built && words == custom_words) return built;
  }
  // Built outside the lock: a large list takes a millisecond or two, and another thread's list may differ.
  auto matcher = std::make_shared<const DictionaryMatcher>(custom_words);
  std::lock_guard lock(mu);
  // If two threads built at once, the last to arrive is remembered. Words and matcher change under
  // the same lock, so they stay a pair.
  words = custom_words;
  built = matcher;
  return matcher;
}

// Gives null for a key of fewer than two letters and for a prefix that no entry has. The pointer
// leads into the matcher's own table and must not outlive it.
const std::vector<uint32_t>* DictionaryMatcher::entries_with_prefix(std::string_view key) const {
  if (key.size() < 2) return nullptr;
  const auto it = phonetic_by_prefix_.find(prefix_slot(key));
  return it == phonetic_by_prefix_.end() ? nullptr : &it->second;
}

bool DictionaryMatcher::has_phonetic_prefix(std::string_view key) const { return entries_with_prefix(key) != nullptr; }

bool DictionaryMatcher::is_protected_word(std::string_view lower) { return protected_words().contains(lower); }

// Returns the token unchanged or with its core replaced. The punctuation around the core is put
// back, so a correction inside "(word)," keeps the brackets and the comma.
std::string DictionaryMatcher::apply_single(std::string_view token) const {
  const auto parts = split_token_affixes(token);
  if (!parts) return std::string(token);
  const auto rebuilt = [&](std::string_view word) {
    std::string out;
    out.reserve(parts->prefix.size() + word.size() + parts->suffix.size());
    out.append(parts->prefix).append(word).append(parts->suffix);
    return out;
  };

  const std::string lower = unicode::ascii_lowercase(parts->core);
  if (const auto it = exact_.find(lower); it != exact_.end()) return rebuilt(it->second);
  if (lower.size() < kMinCoreBytes || is_protected_word(lower)) return std::string(token);
  // A correctly spelled word is what the speaker said; only the exact table may change it (a
  // custom word that is also an English word is found there first).
  if (is_correct_word(parts->core, lower)) return std::string(token);

  // One more than the largest distance allowed, so the first acceptable candidate is taken.
  unsigned best_distance = 3;
  uint32_t best_order = UINT32_MAX;
  const std::string* best_word = nullptr;
  const auto consider = [&](const EditCandidate& c, unsigned d, unsigned allowed) {
    if (d <= allowed && (d < best_distance || (d == best_distance && c.order < best_order))) {
      best_distance = d;
      best_order = c.order;
      best_word = &c.word;
    }
  };
  const auto allowed_for = [&](const EditCandidate& c) -> unsigned {
    // Lengths 8 and 8 allow two edits, lengths 8 and 7 just one.
    return lower.size() >= kLongWordBytes && c.lower.size() >= kLongWordBytes ? 2 : 1;
  };
  const auto& bucket = edit_candidates_[static_cast<unsigned char>(lower.front())];
  const uint64_t letters = letter_set(lower);
  if (unicode::is_ascii(lower)) {
    // Only lengths within two of the word's can be within two edits.
    const size_t shortest = lower.size() > 2 ? lower.size() - 2 : 0;
    auto it = std::lower_bound(bucket.ascii.begin(), bucket.ascii.end(), shortest,
                               [](const EditCandidate& c, size_t n) { return c.lower.size() < n; });
    for (; it != bucket.ascii.end() && it->lower.size() <= lower.size() + 2; ++it) {
      const unsigned allowed = allowed_for(*it);
      // Bounded by what this candidate may reach: a distance within it comes out exact either way.
      const unsigned bound = std::min(allowed, best_distance);
      const size_t diff = lower.size() > it->lower.size() ? lower.size() - it->lower.size() : it->lower.size() - lower.size();
      // The length gap and the letter sets are tested first to spare the distance computation. The
      // bound equals the best distance rather than one less, so an earlier custom word can still
      // win a tie.
      if (diff > bound || !letter_sets_within(letters, it->letters, bound)) continue;
      consider(*it, levenshtein_within(lower, it->lower, bound), allowed);
    }
  } else {
    // With non-ASCII characters, byte lengths differ from the code point lengths that the distance
    // uses, so the length window above cannot be applied and the whole bucket is tried.
    for (const auto& c : bucket.ascii) consider(c, levenshtein_bounded(lower, c.lower, 2), allowed_for(c));
  }
  for (const auto& c : bucket.other) consider(c, levenshtein_bounded(lower, c.lower, 2), allowed_for(c));
  // A near spelling wins over a match by sound, which is not tried then.
  if (best_word) return rebuilt(*best_word);

  const auto key = phonetic_key(parts->core);
  if (key.size() < kMinSingleWordKey || !has_phonetic_prefix(key)) return std::string(token);
  if (auto word = match_phonetic(key, consonant_skeleton(key))) return rebuilt(*word);
  return std::string(token);
}

// Looks a word up under a shared lock and works its facts out once on a miss. The result is shared
// and constant, so it stays valid for its holders after the cache is emptied.
std::shared_ptr<const WordFacts> DictionaryMatcher::facts(std::string_view word) const {
  {
    std::shared_lock lock(cache_mu_);
    if (const auto it = facts_.find(word); it != facts_.end()) return it->second;
  }
  // Worked out outside the lock: a word new to the spelling dictionaries takes microseconds.
  auto facts = std::make_shared<WordFacts>();
  facts->corrected = apply_single(word);
  facts->normal = normalize_trigger_word(word);
  facts->changed = facts->corrected != word;
  if (const auto parts = split_token_affixes(word)) {
    facts->has_core = true;
    // Says whether some custom entry begins with the same sound, so that this word could be the
    // first part of one that was split.
    facts->opens_split = has_phonetic_prefix(phonetic_key(parts->core));
    const auto lower = unicode::ascii_lowercase(parts->core);
    facts->correct = exact_.contains(lower) || is_correct_word(parts->core, lower);
    // Keeps the letters alone: "don't" gives "dont".
    for (const char c : lower)
      if (unicode::is_ascii_letter(static_cast<unsigned char>(c))) facts->letters.push_back(c);
  }
  const auto end = unicode::unicode_trim_end(word);
  // Looks at the very last byte after trailing blanks, so a word ending in a full stop and then a
  // closing quote does not count.
  facts->ends_with_break = !end.empty() && std::string_view("!,.:;?").find(end.back()) != std::string_view::npos;

  std::unique_lock lock(cache_mu_);
  // The cache is emptied completely once full, which keeps its size within the limit without
  // tracking use.
  if (facts_.size() >= kMaxCachedWords) facts_.clear();
  // Another thread may have put the same word in meanwhile; its facts are the same.
  return facts_.try_emplace(std::string(word), std::move(facts)).first->second;
}

std::optional<std::string> DictionaryMatcher::match_letters_phonetic(std::string_view letters) const {
  {
    std::shared_lock lock(cache_mu_);
    // A stored result may be none, so letters that match nothing are not worked out again either.
    if (const auto it = phonetic_matches_.find(letters); it != phonetic_matches_.end()) return it->second;
  }
  const auto key = phonetic_key(letters);
  auto match = match_phonetic(key, consonant_skeleton(key));
  std::unique_lock lock(cache_mu_);
  if (phonetic_matches_.size() >= kMaxCachedWords) phonetic_matches_.clear();
  return phonetic_matches_.try_emplace(std::string(letters), std::move(match)).first->second;
}

// Finds the entry that sounds nearest to the key, or none. Entries with the same prefix are
// narrowed by key length, then by skeleton, and the rest are scored.
std::optional<std::string> DictionaryMatcher::match_phonetic(std::string_view key, std::string_view skeleton) const {
  // match_letters_phonetic passes keys of any length, so the minimum has to be checked here as
  // well.
  if (key.size() < 5 || skeleton.size() < 3) return std::nullopt;
  const size_t m = key.size();
  std::optional<unsigned> best_score;
  const PhoneticEntry* best = nullptr;
  const auto* slots = entries_with_prefix(key);
  if (!slots) return std::nullopt;
  uint32_t best_slot = UINT32_MAX;
  // The window m >= 6n/10 bounds n from above: n <= (10m + 9) / 6; m <= ceil(125n/100) bounds it
  // from below: n >= 4m/5 (rounded down, then checked exactly).
  const size_t longest = (10 * m + 9) / 6;
  const size_t shortest = 4 * m / 5;
  const uint64_t letters = letter_set(skeleton);
  auto from = std::lower_bound(slots->begin(), slots->end(), shortest, [this](uint32_t slot, size_t n) {
    return phonetic_entries_[slot].key.size() < n;
  });
  for (; from != slots->end(); ++from) {
    const uint32_t slot = *from;
    const auto& entry = phonetic_entries_[slot];
    const size_t n = entry.key.size();
    // The slots are in order of key length, so those that follow are at least as long.
    if (n > longest) break;
    const size_t lowest = 6 * n / 10;
    const size_t highest = 125 * n / 100 + (125 * n % 100 != 0 ? 1 : 0);
    if (m < lowest || m > highest) continue;
    // The skeletons decide most entries; the key distance is only worth computing for the rest.
    // Two skeleton edits are allowed only for long skeletons.
    const size_t sn = entry.skeleton.size();
    // A skeleton of 6 letters in the entry allows one edit, one of 7 allows two.
    const unsigned allowed = sn < 7 ? 1 : 2;
    if ((sn > skeleton.size() ? sn - skeleton.size() : skeleton.size() - sn) > allowed) continue;
    if (!letter_sets_within(letters, entry.skeleton_letters, allowed)) continue;
    const unsigned c = levenshtein_within(skeleton, entry.skeleton, allowed);
    if (c > allowed) continue;
    const unsigned d = levenshtein_bounded(key, entry.key, 4);
    // Two skeleton edits are accepted only if the full keys differ by at most three.
    if (c == 2 && d >= 4) continue;
    // A skeleton edit weighs as much as ten key edits: no skeleton edit with three key edits
    // scores 3 and beats one skeleton edit with none, which scores 10.
    const unsigned score = d + 10 * c;
    // Entries come by key length rather than list order, so a tie is settled by the lower slot,
    // that is the custom word added earlier.
    if (!best_score || score < *best_score || (score == *best_score && slot < best_slot)) {
      best_score = score;
      best = &entry;
      best_slot = slot;
    }
  }
  if (!best) return std::nullopt;
  return best->word;
}

}  // namespace corvale::audio_toolkit::dictation_format
