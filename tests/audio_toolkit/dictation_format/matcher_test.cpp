#include "audio_toolkit/dictation_format/matcher.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include <gtest/gtest.h>

#include "audio_toolkit/dictation_format/english_words.h"
#include "audio_toolkit/dictation_format/formatter.h"
#include "audio_toolkit/dictation_format/spelling.h"
#include "audio_toolkit/medical_vocabulary.h"
#include "support/custom_words.h"
#include "support/prose_words.h"
#include "util/unicode.h"

namespace corvale::audio_toolkit::dictation_format {
namespace {

const std::vector<std::string> kDrugs = {"Mounjaro",  "Ozempic", "Jardiance",  "Zepbound",
                                         "Synthroid", "Eliquis", "Dr. Nguyen", "Xarelto"};

TEST(PhoneticKey, KeysAndSkeletons) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Phillip", "filip", "flp"},
      {"Knight", "night", "ngt"},
      {"Xavier", "ksavier", "ksvr"},
      {"Cyclone", "siklone", "skln"},
      {"Psychology", "sikhologi", "sklg"},
      {"Accupril", "akupril", "akprl"},
      {"Rybelsus", "ribelsus", "rbls"},
      {"Dr. Nguyen", "drnguien", "drngn"},
      {"Wrist", "rist", "rst"},
      {"3-café!", "kaf", "kf"},
      {"", "", ""},
  };
  for (const auto& [word, key, skeleton] : cases) {
    EXPECT_EQ(phonetic_key(word), key) << word;
    EXPECT_EQ(consonant_skeleton(key), skeleton) << key;
  }
  EXPECT_EQ(phonetic_key("cafe"), "kafe");  // "c" before "a" is hard, before "e" soft: "ce" -> "se"
  EXPECT_EQ(phonetic_key("ice"), "ise");
}

TEST(Levenshtein, BoundedDistance) {
  struct Case {
    std::string a, b;
    unsigned max, expected;
  };
  const std::vector<Case> cases = {
      {"abcd", "dcba", 1, 2},      {"abcd", "dcba", 2, 3}, {"abcd", "dcba", 3, 4}, {"", "abc", 5, 3},
      {"abc", "", 5, 3},           {"abcdef", "ab", 2, 3},  // length gap alone exceeds the bound
      {"kitten", "sitting", 3, 3}, {"éa", "ea", 1, 1},      // counts code points, not bytes
      {"same", "same", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(levenshtein_bounded(c.a, c.b, c.max), c.expected) << c.a << "/" << c.b;
}

TEST(SplitTokenAffixes, PrefixCoreSuffix) {
  const auto parts = split_token_affixes("(Metoprolol),");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->prefix, "(");
  EXPECT_EQ(parts->core, "Metoprolol");
  EXPECT_EQ(parts->suffix, "),");
  EXPECT_FALSE(split_token_affixes("—").has_value());
  EXPECT_FALSE(split_token_affixes("...").has_value());
}

TEST(DictionaryMatcher, CorrectsBySpellingAndSound) {
  const DictionaryMatcher matcher(kDrugs);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Monjaro", "Mounjaro"},
      {"monjaro,", "Mounjaro,"},
      {"Jardians", "Jardiance"},
      {"Ozempick", "Ozempic"},
      {"Cinthroid", "Synthroid"},
      {"(cinthroid).", "(Synthroid)."},
      {"sinthroyd", "Synthroid"},
      {"Eloquis", "Eliquis"},
      {"Zarelto", "Zarelto"},
      {"corvale", "Corvale"},
      {"CORVALE", "Corvale"},
      {"Corval", "Corvale"},
      {"CORVEL.", "Corvale."},
      {"covale", "Corvale"},
      {"OZEMPIC", "Ozempic"},
      {"about", "about"},
      {"—", "—"},
      {"...", "..."},
      {"Nguyen", "Nguyen"},  // a word with a blank takes part only by sound, as a whole
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(matcher.apply_single(token), expected) << token;
}

TEST(DictionaryMatcher, ProtectedShortAndDuplicateWords) {
  const DictionaryMatcher matcher({"Abouty", "Theres", "Thingy", "Lasix", "  ", "", "ZOFRAN", "Zofran"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"about", "about"},   {"there", "there"}, {"thing", "thing"},  // one edit away, but protected
      {"abouts", "Abouty"},                                          // only the exact words are protected
      {"Lasi", "Lasi"},     {"lasix", "Lasix"},                      // four bytes: exact matches only
      {"zofran", "ZOFRAN"},                                          // the first spelling wins
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(matcher.apply_single(token), expected) << token;
}

// With a clinician's real list (drug and procedure names across the vocabulary, names, and
// pruritus, paresthesia and Lipitor, each a sound or an edit away from a common word), correctly
// spelled English words stay as they are while the misheard custom words still correct.
TEST(DictionaryMatcher, CorrectEnglishWordsStayWithARealList) {
  auto words = kDrugs;
  for (auto& w : test_support::realistic_custom_words(2000)) words.push_back(std::move(w));
  const DictionaryMatcher matcher(words);
  const std::vector<std::string> correct = {
      "process",  "processes", "presses",    "prints",   "privacy", "pastes",   "limiter",  "Process,",
      "(privacy)", "pressure", "prescribed", "patients", "limited", "partial",  "passes",   "printer",
      "previous", "symptoms",  "swelling",   "tender",   "stable",  "increase", "pleasant", "counseled"};
  for (const auto& w : correct) EXPECT_EQ(matcher.apply_single(w), w);
  const std::vector<std::pair<std::string, std::string>> misheard = {
      {"Monjaro", "Mounjaro"},   {"monjaro,", "Mounjaro,"},         {"Jardians", "Jardiance"},
      {"Ozempick", "Ozempic"},   {"Cinthroid", "Synthroid"},        {"(cinthroid).", "(Synthroid)."},
      {"sinthroyd", "Synthroid"}, {"Eloquis", "Eliquis"},           {"pruritis", "pruritus"},
      {"paresthisia", "paresthesia"}, {"Lipitore", "Lipitor"},      {"metformine", "metformin"},
  };
  for (const auto& [token, expected] : misheard) EXPECT_EQ(matcher.apply_single(token), expected) << token;
  // The word lists, the vocabulary and the three spelling dictionaries all take part.
  EXPECT_EQ(spelling_dictionary_count(), 3u);
  EXPECT_GT(common_english_word_count(), 50000u);
  const std::vector<std::pair<std::string, bool>> known = {
      {"process", true},   {"pruritus", true},   {"attaches", true},  {"Thiazide", true}, {"thiazide", true},
      {"sinoatrial", true}, {"haemoglobin", true}, {"eustachian", true}, {"ASTHMA", true},  {"pruritis", false},
      {"monjaro", false},  {"metformine", false},
  };
  for (const auto& [word, correct] : known)
    EXPECT_EQ(is_correct_word(word, unicode::ascii_lowercase(word)), correct) << word;
}

// English inflections of a word: -s or -es or -ies, -ed or -ied, -ing (a final e dropped).
std::vector<std::string> inflections(const std::string& w) {
  const auto vowel = [](char c) { return std::string_view("aeiou").find(c) != std::string_view::npos; };
  const char last = w.back();
  const bool consonant_y = last == 'y' && w.size() > 1 && !vowel(w[w.size() - 2]);
  const std::string stem = consonant_y ? w.substr(0, w.size() - 1) + "i" : w;
  std::vector<std::string> out;
  const bool sibilant = std::string_view("sxz").find(last) != std::string_view::npos || w.ends_with("ch") ||
                        w.ends_with("sh");
  out.push_back(consonant_y ? stem + "es" : sibilant ? w + "es" : w + "s");
  out.push_back(last == 'e' ? w + "d" : stem + "ed");
  out.push_back(last == 'e' && !w.ends_with("ee") ? w.substr(0, w.size() - 1) + "ing" : w + "ing");
  return out;
}

// No correctly spelled word becomes a different custom word or term. The words: every word of the
// bundled vocabulary's terms (as written and in lower case), the words of a long English text,
// the inflected forms of both, and the sentences in which real lists once found near misses
// (asthma became asystole, aspirin azathioprine, attaches ataxia). Each goes through a formatter
// of its own, as one dictation, with 200 and 2,000 real custom words.
TEST(DictionaryMatcher, NoCorrectWordBecomesAnotherWord) {
  std::set<std::string> words;
  for (const auto& [specialty, entries] : medical_vocabulary::catalog().terms) {
    for (const auto& e : entries) {
      for (size_t pos = 0; pos < e.text.size();) {
        const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
        while (pos < e.text.size() && !letter(e.text[pos])) ++pos;
        size_t end = pos;
        while (end < e.text.size() && letter(e.text[end])) ++end;
        if (end - pos >= 5) {
          words.insert(e.text.substr(pos, end - pos));
          words.insert(unicode::ascii_lowercase(e.text.substr(pos, end - pos)));
        }
        pos = end;
      }
    }
  }
  const size_t vocabulary = words.size();
  for (const auto w : test_support::prose_words()) words.emplace(w);
  // The inflected forms that are words: "attaches", "thiazides". The others ("Eliquises") are
  // misspellings, which may correct.
  std::vector<std::string> inflected;
  for (const auto& w : words)
    for (auto& form : inflections(w))
      if (is_correct_word(form, unicode::ascii_lowercase(form))) inflected.push_back(std::move(form));
  ASSERT_GE(vocabulary, 1555u);  // the distinct words, some also in lower case
  ASSERT_GT(inflected.size(), 3000u);
  words.insert(inflected.begin(), inflected.end());

  const std::vector<std::string> sentences = {
      "the patient has asthma and takes aspirin daily.",
      "labs show hyperglycemia, not hypocalcemia",
      "naloxone",
      "triage",
      "she attaches the report",
      "sinoatrial",
      "macular",
      "thiazide",
      "Hyperglycemia and hypoglycemia, asthma and asystole.",
      "started aspirin and Eliquis today",  // no two correct words join into anaphylaxis
  };
  for (const size_t count : {200u, 2000u}) {
    const auto custom = test_support::realistic_custom_words(count);
    const auto format = [&](const std::string& text) {
      StreamingDictationFormatter f({}, custom);
      (void)f.push(text);
      (void)f.flush();
      return f.output();
    };
    std::vector<std::string> rewritten;
    for (const auto& w : words) {
      const auto got = format(w);
      if (unicode::ascii_lowercase(got) != unicode::ascii_lowercase(w)) rewritten.push_back(w + " -> " + got);
    }
    EXPECT_EQ(rewritten.size(), 0u) << count << " custom words, for example "
                                    << (rewritten.empty() ? "" : rewritten.front());
    for (size_t i = 0; i < std::min<size_t>(rewritten.size(), 20); ++i) ADD_FAILURE() << rewritten[i];
    // An exact custom word takes its stored spelling, so only letter case may change.
    for (const auto& s : sentences)
      EXPECT_EQ(unicode::ascii_lowercase(format(s)), unicode::ascii_lowercase(s)) << count << " custom words";

    // The misheard custom words still find their way back.
    auto with_drugs = kDrugs;
    with_drugs.insert(with_drugs.end(), custom.begin(), custom.end());
    StreamingDictationFormatter f({}, with_drugs);
    (void)f.push("gave monjaro, (cinthroid). Jardians and Eloquis today");
    (void)f.flush();
    EXPECT_EQ(f.output(), "gave Mounjaro, (Synthroid). Jardiance and Eliquis today") << count << " custom words";
  }
}

TEST(DictionaryMatcher, PhoneticEntriesAndSplitWords) {
  const DictionaryMatcher matcher(kDrugs);
  std::vector<std::string> words;
  for (const auto& e : matcher.phonetic_entries()) words.push_back(e.word);
  EXPECT_EQ(words, (std::vector<std::string>{"Corvale", "Mounjaro", "Ozempic", "Jardiance", "Zepbound", "Synthroid",
                                             "Eliquis", "Dr. Nguyen", "Xarelto"}));
  EXPECT_EQ(matcher.match_phonetic("drnguien", "drngn"), "Dr. Nguyen");
  EXPECT_EQ(matcher.match_phonetic("sepbound", "spbnd"), "Zepbound");
  EXPECT_EQ(matcher.match_phonetic("sepboundlast", "spbndlst"), std::nullopt);  // too long for the entry
  EXPECT_EQ(matcher.match_phonetic("sepb", "spb"), std::nullopt);               // key under 5 letters
  EXPECT_TRUE(matcher.has_phonetic_prefix("kor"));
  EXPECT_FALSE(matcher.has_phonetic_prefix("sarelto"));
}

// The matcher as first written: every entry scanned, every distance computed in full. The indexed
// matcher must answer exactly as it does, ties included.
class ReferenceMatcher {
 public:
  explicit ReferenceMatcher(const std::vector<std::string>& words) {
    for (const auto s : {"corval", "corvel", "covale"}) exact_.emplace(s, kProductName);
    auto add = [this](std::string_view word) {
      const auto trimmed = unicode::unicode_trim(word);
      if (trimmed.empty()) return;
      std::string t(trimmed);
      std::string lower = unicode::ascii_lowercase(t);
      if (t.find(' ') == std::string::npos && !exact_.contains(lower)) {
        exact_.emplace(lower, t);
        if (lower.size() >= 5) edits_.emplace_back(lower, t);
      }
      auto key = phonetic_key(t);
      auto skeleton = consonant_skeleton(key);
      if (key.size() >= 7 && skeleton.size() >= 4 &&
          std::none_of(entries_.begin(), entries_.end(), [&](const PhoneticEntry& e) { return e.key == key; }))
        entries_.push_back({t, key, skeleton});
    };
    add(kProductName);
    for (const auto& w : words) add(w);
  }

  std::optional<std::string> match_phonetic(std::string_view key, std::string_view skeleton) const {
    if (key.size() < 5 || skeleton.size() < 3) return std::nullopt;
    std::optional<unsigned> best_score;
    const PhoneticEntry* best = nullptr;
    for (const auto& e : entries_) {
      if (e.key.compare(0, 2, key.substr(0, 2)) != 0) continue;
      const size_t n = e.key.size();
      if (key.size() < 6 * n / 10 || key.size() > 125 * n / 100 + (125 * n % 100 != 0 ? 1 : 0)) continue;
      const unsigned c = levenshtein_bounded(skeleton, e.skeleton, 2);
      const unsigned d = levenshtein_bounded(key, e.key, 4);
      if (!(c < 2 || (c == 2 && d < 4 && e.skeleton.size() >= 7))) continue;
      if (!best_score || d + 10 * c < *best_score) {
        best_score = d + 10 * c;
        best = &e;
      }
    }
    return best ? std::optional<std::string>(best->word) : std::nullopt;
  }

  std::string apply_single(std::string_view token) const {
    const auto parts = split_token_affixes(token);
    if (!parts) return std::string(token);
    auto rebuilt = [&](std::string_view w) {
      return std::string(parts->prefix) + std::string(w) + std::string(parts->suffix);
    };
    const std::string lower = unicode::ascii_lowercase(parts->core);
    if (const auto it = exact_.find(lower); it != exact_.end()) return rebuilt(it->second);
    if (lower.size() < 5 || DictionaryMatcher::is_protected_word(lower) || is_correct_word(parts->core, lower))
      return std::string(token);
    unsigned best_distance = 3;
    const std::string* best_word = nullptr;
    for (const auto& [candidate, word] : edits_) {
      if (candidate.front() != lower.front()) continue;
      const unsigned d = levenshtein_bounded(lower, candidate, 2);
      const unsigned allowed = lower.size() >= 8 && candidate.size() >= 8 ? 2 : 1;
      if (d <= allowed && d < best_distance) {
        best_distance = d;
        best_word = &word;
      }
    }
    if (best_word) return rebuilt(*best_word);
    const auto key = phonetic_key(parts->core);
    const bool prefix = key.size() >= 2 && std::any_of(entries_.begin(), entries_.end(), [&](const PhoneticEntry& e) {
                          return e.key.compare(0, 2, key, 0, 2) == 0;
                        });
    if (key.size() < 6 || !prefix) return std::string(token);
    if (auto w = match_phonetic(key, consonant_skeleton(key))) return rebuilt(*w);
    return std::string(token);
  }

 private:
  std::vector<std::pair<std::string, std::string>> edits_;
  std::vector<PhoneticEntry> entries_;
  std::unordered_map<std::string, std::string> exact_;
};

TEST(DictionaryMatcher, AnswersAsTheFullScanDoesOnManyNearMisses) {
  // Custom words with shared openings and lengths, so that ties and near ties between entries
  // occur, and tokens made from them by one to three edits, with affixes and other cases.
  std::vector<std::string> words = kDrugs;
  const std::vector<std::string> syllables = {"zo", "lar", "vex", "mi", "tra", "pen", "dol", "ix", "ber", "qui",
                                              "sa", "ron", "cet", "fa", "lin", "mab", "tor", "xa", "nu",  "é"};
  uint32_t state = 11;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  while (words.size() < 150) {
    std::string w;
    for (uint32_t i = 0, parts = 2 + next() % 3; i < parts; ++i) w += syllables[next() % syllables.size()];
    w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    words.push_back(words.size() % 9 == 0 ? "Dr. " + w : w);
  }
  const DictionaryMatcher matcher(words);
  const ReferenceMatcher reference(words);
  const std::string letters = "abcdefgiklmnoprstuxyz";
  size_t corrected = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string t = words[next() % words.size()];
    if (const auto sp = t.find(' '); sp != std::string::npos && next() % 2) t = t.substr(sp + 1);
    for (uint32_t e = 0, edits = 1 + next() % 3; e < edits && t.size() > 1; ++e) {
      const size_t at = next() % t.size();
      switch (next() % 3) {
        case 0: t[at] = letters[next() % letters.size()]; break;
        case 1: t.erase(at, 1); break;
        default: t.insert(at, 1, letters[next() % letters.size()]); break;
      }
    }
    if (next() % 4 == 0) t = "(" + t + "),";
    if (next() % 5 == 0) t = unicode::ascii_lowercase(t);
    const auto got = matcher.apply_single(t);
    ASSERT_EQ(got, reference.apply_single(t)) << t;
    corrected += got != t;
    const auto key = phonetic_key(t);
    ASSERT_EQ(matcher.match_phonetic(key, consonant_skeleton(key)),
              reference.match_phonetic(key, consonant_skeleton(key)))
        << t;
  }
  EXPECT_GT(corrected, 400u);  // the table reaches the matching paths, not only the refusals
}

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
