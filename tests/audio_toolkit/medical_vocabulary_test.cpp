/*
 * Checks the bundled medical term catalogue, its parser, the selection of terms for a specialty,
 * and the short prompt built from that selection. Selection yields two lists: selected_terms,
 * limited by count and bytes, and prompt_candidates, which only sets the order in which terms are
 * offered to the prompt. The prompt takes a candidate only if the same spelling was selected.
 * Exact counts of the shipped data are pinned, so a change to the catalogue means changing the
 * numbers here too.
 */
#include "audio_toolkit/medical_vocabulary.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mv = corvale::audio_toolkit::medical_vocabulary;
using mv::MedicalVocabulary;

namespace {

// Works byte by byte, which is enough for catalogue text because the shape test holds it to ASCII.
// The cast matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Prices a selection as the tests on the byte budget expect: each term costs its length plus 4, so
// "Keflex" counts as 10.
std::size_t budget_of(const std::vector<std::string>& terms) {
  std::size_t total = 0;
  for (const auto& t : terms) total += t.size() + 4;
  return total;
}

// Counts separators and adds one, so an empty prompt would count as one term. Each search resumes
// two bytes on, just past the separator found.
std::size_t count_terms(const std::string& prompt) {
  std::size_t n = 1;
  for (std::size_t at = prompt.find(", "); at != std::string::npos; at = prompt.find(", ", at + 2)) ++n;
  return n;
}

const std::vector<std::string> kNoWords;

}  // namespace

// The shipped data: the specialties, counts and priority levels, and the shape rules that selection
// and the prompt rely on.
TEST(MedicalCatalog, ShippedDataHasTheStatedShape) {
  // The ordered variant keeps the keys as they stand in the document; the default nlohmann object
  // would sort them, and the comparison by position with the expected table would fail.
  auto doc = nlohmann::ordered_json::parse(mv::bundled_catalog_json());
  // The three levels add up to the total, as in 289 + 19 + 68 = 376 for general, so an entry with
  // any other priority makes a row fail.
  struct Counts {
    const char* key;
    int total, at10, at8, at6;
  };
  const Counts expected[] = {
      {"general", 376, 289, 19, 68},     {"cardiology", 86, 68, 0, 18},       {"oncology", 104, 83, 0, 21},
      {"neurology", 108, 91, 0, 17},     {"gastroenterology", 44, 31, 0, 13}, {"pulmonology", 38, 23, 0, 15},
      {"endocrinology", 91, 80, 0, 11},  {"psychiatry", 134, 120, 0, 14},     {"orthopedics", 51, 31, 0, 20},
      {"pediatrics", 49, 38, 0, 11},     {"dermatology", 92, 77, 0, 15},      {"obgyn", 85, 67, 0, 18},
      {"anesthesiology", 74, 52, 0, 22}, {"emergency", 58, 41, 0, 17},        {"nephrology", 65, 45, 0, 20},
      {"urology", 54, 37, 0, 17},        {"ophthalmology", 65, 46, 0, 19},    {"ent", 61, 42, 0, 19},
      {"rheumatology", 114, 96, 0, 18},
  };
  const auto& terms = doc.at("terms");
  ASSERT_EQ(terms.size(), std::size(expected));
  std::size_t i = 0, entries = 0, longest = 0, four_words = 0;
  std::vector<std::string> with_slash;
  // Maps each lower-cased term to the specialties that list it, so its size gives the distinct
  // terms and its larger sets the shared ones.
  std::map<std::string, std::set<std::string>> specialties_of;
  for (const auto& [key, list] : terms.items()) {
    const Counts& want = expected[i++];
    EXPECT_EQ(key, want.key);
    std::map<int, int> at;
    std::vector<int> order;
    for (const auto& e : list) {
      auto text = e.at("text").get<std::string>();
      int priority = e.at("priority").get<int>();
      ++at[priority];
      order.push_back(priority);
      ++entries;
      longest = std::max(longest, text.size());
      std::size_t words = 1;
      // Each character must be printable and not a blank. A blank is looked at from the character
      // before it, where it adds a word, must be followed by something other than a blank, and is
      // then stepped over. "atrial fibrillation" thus counts two words, while a leading, trailing
      // or double blank fails.
      for (std::size_t c = 0; c < text.size(); ++c) {
        auto ch = static_cast<unsigned char>(text[c]);
        ASSERT_TRUE(ch > 0x20 && ch < 0x7F) << text;
        if (c + 1 < text.size() && text[c + 1] == ' ') {
          ++words;
          ASSERT_NE(c + 2, text.size()) << text;
          ASSERT_NE(text[c + 2], ' ') << text;
          ++c;
        }
      }
      EXPECT_LE(words, 4u) << text;
      if (words == 4) ++four_words;
      if (text.find('/') != std::string::npos) with_slash.push_back(key + ":" + text);
      EXPECT_EQ(text.find(':'), std::string::npos) << text;
      specialties_of[lower(text)].insert(key);
    }
    EXPECT_EQ(static_cast<int>(list.size()), want.total) << key;
    EXPECT_EQ(at[10], want.at10) << key;
    EXPECT_EQ(at[8], want.at8) << key;
    EXPECT_EQ(at[6], want.at6) << key;
    // The general list is exempt from the highest-first rule: its 8s stand between two runs of 6s.
    // Its exact sequence is pinned because selection takes the leading general entries in
    // catalogue order.
    if (key == "general") {
      // 289 at 10, then 16 at 6, the 19 common diagnoses at 8, then 52 at 6.
      std::vector<int> shape(289, 10);
      shape.insert(shape.end(), 16, 6);
      shape.insert(shape.end(), 19, 8);
      shape.insert(shape.end(), 52, 6);
      EXPECT_EQ(order, shape);
      std::vector<std::string> first;
      for (int k = 0; k < 5; ++k) first.push_back(list[k].at("text"));
      EXPECT_EQ(first, (std::vector<std::string>{"acetaminophen", "ibuprofen", "aspirin", "metformin", "lisinopril"}));
      std::set<std::string> at8;
      for (const auto& e : list) {
        if (e.at("priority") == 8) at8.insert(e.at("text"));
      }
      for (const char* d : {"hypertension", "GERD", "COPD", "UTI"}) EXPECT_TRUE(at8.contains(d)) << d;
    } else {
      // Read backwards, the priorities must not fall, which means that they never rise when read
      // forwards. Equal neighbours are fine.
      EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << key << " is not highest priority first";
    }
  }
  // The 1749 entries hold 1559 distinct texts, so 190 entries repeat a text listed elsewhere.
  EXPECT_EQ(entries, 1749u);
  EXPECT_EQ(longest, 36u);
  EXPECT_EQ(four_words, 4u);
  EXPECT_EQ(with_slash, std::vector<std::string>{"nephrology:Kt/V"});
  std::size_t shared = 0;
  for (const auto& [text, where] : specialties_of) shared += where.size() > 1;
  EXPECT_EQ(shared, 178u);
  EXPECT_EQ(specialties_of.size(), 1559u);
  EXPECT_TRUE(specialties_of["metformin"].contains("endocrinology"));
  EXPECT_TRUE(specialties_of["metformin"].contains("general"));
}

TEST(MedicalCatalog, StaticsAreBuiltFromTheEmbeddedResource) {
  const auto& catalog = mv::catalog();
  EXPECT_EQ(catalog.terms.size(), 19u);
  EXPECT_TRUE(catalog.terms.contains("general"));
  EXPECT_TRUE(catalog.terms.contains("ent"));
  EXPECT_FALSE(catalog.terms.contains("Cardiology"));  // keys are exact bytes
  const auto& known = mv::known_terms();
  // The set holds lower-cased terms, one for each distinct text, so callers have to lower-case a
  // word before looking it up: "paxlovid" is found and "Paxlovid" is not. It also keeps "kt/v",
  // which selection leaves out.
  EXPECT_EQ(known.size(), 1559u);
  EXPECT_TRUE(known.contains("kt/v"));
  EXPECT_TRUE(known.contains("paxlovid"));
  EXPECT_TRUE(known.contains(std::string_view("atrial fibrillation")));
  EXPECT_FALSE(known.contains("Paxlovid"));
  // Unlike the lookup set, the catalogue keeps the capitals of a term, as "Keflex" shows.
  bool brand_kept = false;
  for (const auto& e : catalog.terms.at("general")) brand_kept = brand_kept || e.text == "Keflex";
  EXPECT_TRUE(brand_kept);
}

TEST(MedicalCatalog, ParserRefusesMissingOrMistypedFields) {
  // Messages give the path to the faulty field, with list positions counted from zero: in the case
  // with "a" and "b" the second entry lacks its priority, hence `terms.g[1]`.
  const std::pair<const char*, const char*> refused[] = {
      {"not json", "the catalogue is not valid JSON"},
      {"[]", "the catalogue is not a JSON object"},
      {R"({"source": "x"})", "missing field `terms`"},
      {R"({"terms": []})", "invalid type for `terms`: expected an object"},
      {R"({"terms": {"general": {}}})", "invalid type for `terms.general`: expected an array"},
      {R"({"terms": {"general": [{"priority": 10}]}})", "missing field `text` in `terms.general[0]`"},
      {R"({"terms": {"general": [{"text": 5, "priority": 10}]}})",
       "invalid type for `terms.general[0].text`: expected a string"},
      {R"({"terms": {"g": [{"text": "a", "priority": 1}, {"text": "b"}]}})",
       "missing field `priority` in `terms.g[1]`"},
      {R"({"terms": {"g": [{"text": "a", "priority": "10"}]}})",
       "invalid type for `terms.g[0].priority`: expected a number"},
  };
  for (const auto& [json, message] : refused) {
    auto parsed = mv::parse_catalog(json);
    ASSERT_FALSE(parsed) << json;
    EXPECT_EQ(parsed.error().message, message);
  }
  // Unknown fields are ignored at each level, a specialty with an empty list still counts, and a
  // priority may be a fraction.
  auto ok = mv::parse_catalog(
      R"({"version": 1, "extra": true, "terms": {"b": [], "a": [{"text": "x", "priority": 7.5, "note": 1}]}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->terms.size(), 2u);
  EXPECT_EQ(ok->terms.at("a")[0].text, "x");
  EXPECT_FLOAT_EQ(ok->terms.at("a")[0].priority, 7.5f);
}

TEST(MedicalVocabularySelect, OnlyExactlyEnglishGetsAVocabulary) {
  // The language is compared as exact bytes, without trimming, case folding or region handling. A
  // refusal gives two empty lists, and from those no prompt at all, not an empty string.
  for (const char* language : {"auto", "", "EN", "En", "en-US", "en_GB", " en", "de"}) {
    auto v = MedicalVocabulary::select("cardiology", language, kNoWords);
    EXPECT_TRUE(v.selected_terms.empty()) << language;
    EXPECT_TRUE(v.prompt_candidates.empty()) << language;
    EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), std::nullopt) << language;
  }
}

TEST(MedicalVocabularySelect, EverySpecialtyFillsTheCapWithinBudgetAndAPromptOfTheStatedSize) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : mv::catalog().terms) keys.push_back(key);
  // A key that is not in the catalogue must still yield a full selection, drawn from the general
  // terms.
  keys.push_back("no-such-specialty");
  for (const auto& key : keys) {
    auto v = MedicalVocabulary::select(key, "en", kNoWords);
    EXPECT_EQ(v.selected_terms.size(), 200u) << key;
    auto budget = budget_of(v.selected_terms);
    // With 200 terms the surcharge alone is 800 bytes, so these bounds mean an average term of 9.5
    // to 11 bytes. They lie far below the 7000-byte budget, so for the shipped data the cap on the
    // count ends the selection.
    EXPECT_GE(budget, 2700u) << key;
    EXPECT_LE(budget, 3000u) << key;
    std::set<std::string> seen;
    for (const auto& t : v.selected_terms) EXPECT_TRUE(seen.insert(lower(t)).second) << key << ": " << t;
    EXPECT_FALSE(seen.contains("kt/v"));
    auto prompt = MedicalVocabulary::whisper_prompt(v);
    ASSERT_TRUE(prompt) << key;
    EXPECT_TRUE(prompt->starts_with("acetaminophen, ibuprofen, aspirin, metformin, lisinopril")) << *prompt;
    EXPECT_GE(prompt->size(), 189u) << key;
    // The limit of 218 is compared with the prompt plus the next term, without the separator
    // between them; its two bytes bring the longest prompt to 220.
    EXPECT_LE(prompt->size(), 220u) << key;
    EXPECT_GE(count_terms(*prompt), 14u) << key << ": " << *prompt;
    EXPECT_LE(count_terms(*prompt), 20u) << key << ": " << *prompt;
  }
}

TEST(MedicalVocabularySelect, CandidatesAndTermsFollowTheSelectionOrder) {
  auto v = MedicalVocabulary::select("cardiology", "en", kNoWords);
  const auto& general = mv::catalog().terms.at("general");
  const auto& cardiology = mv::catalog().terms.at("cardiology");
  // Candidates are five leading general terms, the whole specialty, then the whole general list,
  // here 5 + 86 + 376 = 467. Repeats stay in, since the prompt builder takes each term once.
  ASSERT_EQ(v.prompt_candidates.size(), 5 + cardiology.size() + general.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v.prompt_candidates[i], general[i].text);
  EXPECT_EQ(v.prompt_candidates[5], cardiology[0].text);
  // The first 35 general entries lead the selection, then the specialty.
  for (int i = 0; i < 35; ++i) EXPECT_EQ(v.selected_terms[i], general[i].text);
  EXPECT_EQ(v.selected_terms[35], cardiology[1].text);  // cardiology[0] repeats a leading general term

  // Keys are case-sensitive, so "Cardiology" counts as unknown. It selects the same terms as
  // "general", but its candidates hold the general list once (381), while "general" is both
  // specialty and general list and holds it twice (757).
  auto unknown = MedicalVocabulary::select("Cardiology", "en", kNoWords);
  auto general_only = MedicalVocabulary::select("general", "en", kNoWords);
  EXPECT_EQ(unknown.selected_terms, general_only.selected_terms);
  EXPECT_EQ(unknown.prompt_candidates.size(), 5 + general.size());
  EXPECT_EQ(general_only.prompt_candidates.size(), 5 + 2 * general.size());
}

TEST(MedicalVocabularySelect, CustomWordsAreNormalisedFilteredAndLimited) {
  std::vector<std::string> words = {"  Zyntrolex  ", "Brava   Cort",       "a/b",
                                    "ratio:1",       std::string(81, 'x'), "METFORMIN",
                                    "tab\tbed",      "Quixal  ",           std::string(80, 'y')};
  // Six of the nine words survive. Those with a slash or colon and the one of 81 bytes are
  // dropped, 80 bytes still pass, and blanks and tabs are trimmed or collapsed. The seventh
  // selected term is therefore the first general one.
  auto v = MedicalVocabulary::select("cardiology", "en", words);
  const std::vector<std::string> lead(v.selected_terms.begin(), v.selected_terms.begin() + 7);
  EXPECT_EQ(lead, (std::vector<std::string>{"Zyntrolex", "Brava Cort", "METFORMIN", "tab bed", "Quixal",
                                            std::string(80, 'y'), "acetaminophen"}));
  // Duplicates are found without regard to case and the first spelling stays, so the custom
  // "METFORMIN" keeps the catalogue's "metformin" out.
  EXPECT_EQ(std::count(v.selected_terms.begin(), v.selected_terms.end(), "metformin"), 0);
  auto prompt = MedicalVocabulary::whisper_prompt(v);
  ASSERT_TRUE(prompt);
  // Unnormalised custom words never reach the prompt; the custom spelling of a catalogue term wins.
  EXPECT_TRUE(prompt->starts_with("METFORMIN, acetaminophen, ibuprofen, aspirin, lisinopril, ")) << *prompt;
  // The candidate still carries its outer blanks while the selected term is trimmed, so the exact
  // comparison passes over it.
  EXPECT_EQ(prompt->find("Zyntrolex"), std::string::npos);

  // Two separate limits apply to custom words: the first 40 enter the selection and the first 8
  // become prompt candidates, each followed by the general terms.
  std::vector<std::string> many;
  for (int i = 0; i < 45; ++i) many.push_back(fmt::format("customterm{:02}", i));
  auto limited = MedicalVocabulary::select("cardiology", "en", many);
  EXPECT_EQ(limited.selected_terms[39], "customterm39");
  EXPECT_EQ(limited.selected_terms[40], "acetaminophen");
  EXPECT_EQ(std::count(limited.selected_terms.begin(), limited.selected_terms.end(), "customterm40"), 0);
  EXPECT_EQ(limited.prompt_candidates[7], "customterm07");
  EXPECT_EQ(limited.prompt_candidates[8], "acetaminophen");
}

TEST(MedicalVocabularySelect, StableSortBudgetAndCapOnASmallCatalogue) {
  mv::Catalog catalog;
  catalog.terms["general"] = {{"gen-a", 6}, {"gen-b", 10}, {"gen-c", 6}, {"gen-d", 10}};
  catalog.terms["ortho"] = {{"s-low", 6}, {"s-first", 10}, {"s-second", 10}};
  // The general list is shorter than the leading block, so all of it comes first in catalogue
  // order, whatever the priorities. The specialty is sorted by priority, and the stable sort keeps
  // "s-first" ahead of "s-second". The general terms that close the candidates are sorted too,
  // which puts "gen-b" and "gen-d" before "gen-a".
  auto v = MedicalVocabulary::select_from(catalog, "ortho", "en", kNoWords);
  EXPECT_EQ(v.selected_terms,
            (std::vector<std::string>{"gen-a", "gen-b", "gen-c", "gen-d", "s-first", "s-second", "s-low"}));
  EXPECT_EQ(v.prompt_candidates, (std::vector<std::string>{"gen-a", "gen-b", "gen-c", "gen-d", "s-first", "s-second",
                                                           "s-low", "gen-b", "gen-d", "gen-a", "gen-c"}));

  // 7000 bytes: 87 terms of 76 + 4 bytes reach 6960; the 88th would pass the budget and ends the scan.
  mv::Catalog long_terms;
  for (int i = 0; i < 100; ++i) long_terms.terms["general"].push_back({fmt::format("{:076}", i), 10});
  // A term with a slash is passed over without using budget or ending the scan, so position 10 of
  // the selection holds the number 10.
  long_terms.terms["general"].insert(long_terms.terms["general"].begin() + 10, {"skipped/term", 10});
  auto budgeted = MedicalVocabulary::select_from(long_terms, "general", "en", kNoWords);
  EXPECT_EQ(budgeted.selected_terms.size(), 87u);
  EXPECT_EQ(budget_of(budgeted.selected_terms), 6960u);
  EXPECT_EQ(budgeted.selected_terms[10], fmt::format("{:076}", 10));

  mv::Catalog short_terms;
  // Even all 300 terms would cost at most 2400 bytes, so here the cap of 200 decides and not the
  // budget.
  for (int i = 0; i < 300; ++i) short_terms.terms["general"].push_back({fmt::format("t{}", i), 10});
  EXPECT_EQ(MedicalVocabulary::select_from(short_terms, "general", "en", kNoWords).selected_terms.size(), 200u);
}

TEST(MedicalVocabularyPrompt, TakesSelectedTermsOnceAndStopsAtTheFirstThatDoesNotFit) {
  // The lists are filled by hand to test the prompt builder apart from selection: the candidates
  // give the order, the selected terms decide what may enter.
  MedicalVocabulary v;
  std::string t189(189, 'a');  // fills the prompt to 189 bytes
  std::string t30(30, 'b');
  v.selected_terms = {t189, t30, "ccc"};
  // "ccc" would still fit, as 189 + 3 is below 218, so its absence shows that the builder stops at
  // the first misfit and does not look for shorter terms.
  v.prompt_candidates = {t189, t30, "ccc"};
  EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), t189);  // 189 + 30 > 218 ends it; "ccc" is never tried

  v.selected_terms = {"Alpha", "beta"};
  v.prompt_candidates = {"gamma", "ALPHA", "Alpha", "alpha", "beta", "Beta", "beta "};
  EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), "Alpha, beta");  // exact selected spelling only, each once

  // When no candidate was selected, or nothing was selected at all, the result is nullopt and not
  // an empty prompt.
  v.prompt_candidates = {"gamma"};
  EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), std::nullopt);
  v.selected_terms.clear();
  v.prompt_candidates = {"Alpha"};
  EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), std::nullopt);

  // Pins the boundary: a single term of exactly 218 bytes is accepted.
  std::string t218(218, 'd');
  v.selected_terms = {t218, "e"};
  v.prompt_candidates = {t218, "e"};
  EXPECT_EQ(MedicalVocabulary::whisper_prompt(v), t218);  // 218 + 1 > 218
}
