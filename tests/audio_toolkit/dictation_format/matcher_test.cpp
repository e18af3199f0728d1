#include "audio_toolkit/dictation_format/matcher.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
