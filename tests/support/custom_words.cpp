#include "support/custom_words.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "audio_toolkit/medical_vocabulary.h"
#include "util/unicode.h"

namespace corvale::test_support {
namespace {

namespace mv = audio_toolkit::medical_vocabulary;

constexpr std::string_view kSurnames[] = {
    "Okafor",   "Lindqvist", "Raman",    "Castellanos", "Nakamura", "Abernathy", "Kowalczyk", "Haddad",
    "Oyelaran", "Brennan",   "Vasquez",  "Thorvaldsen", "Iyer",     "Mbeki",     "Fitzgerald", "Delacroix",
    "Szabo",    "Achterberg", "Moreau",  "Ferreira",    "Gallagher", "Yamamoto", "Petrovic",  "Rahimi",
    "Lungu",    "Okonkwo",   "Sorensen", "Whitcombe",   "Quintero", "Balasubramanian", "Hollister", "Nwosu",
    "Marchetti", "Kaczmarek", "Oduya",   "Pemberton",   "Zielinski", "Aguilar",  "Bhattacharya", "Steinberg"};
constexpr std::string_view kFirstNames[] = {"Priya", "Tomasz", "Adaeze", "Henrik", "Lucia",  "Kwame",
                                            "Mei",   "Rafael", "Ingrid", "Samir",  "Yusuf",  "Beatriz"};

uint32_t next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// Clinical prose; "@" is a place for a custom word.
constexpr std::string_view kSentences[] = {
    "the patient is a pleasant woman who presents today for follow up of her chronic conditions",
    "she reports that her symptoms have improved since the last visit but she still has some discomfort at night",
    "he denies chest pain shortness of breath palpitations or swelling in his legs",
    "we discussed the risks and benefits of continuing @ and she would like to stay on the current dose",
    "her blood pressure was elevated in the office today so we will recheck it in two weeks",
    "the process of tapering the medication was explained and the patient understood the plan",
    "he prints out his readings every morning and brings them to each appointment",
    "she presses on the area and describes a sharp pain that radiates down the arm",
    "the family asked about privacy and who can see the results of the testing",
    "on examination the abdomen is soft and nontender with normal bowel sounds",
    "the skin shows a small patch of redness without any drainage or warmth",
    "lungs are clear to auscultation bilaterally and the heart has a regular rhythm",
    "we will start @ at a low dose and increase it slowly over the next month",
    "the patient was counseled on diet exercise and the importance of taking medications as prescribed",
    "labs from last week showed a mild increase in her kidney function tests",
    "he has been using the pastes and creams that were recommended by the pharmacist",
    "her mother has a history of heart disease and her father had a stroke in his sixties",
    "she quit smoking three years ago and drinks alcohol only on social occasions",
    "the plan is to continue @ and add @ if the readings remain high",
    "he works as a teacher and walks about two miles most days of the week",
    "the swelling in the ankle has gone down with rest elevation and compression",
    "she has trouble sleeping and wakes up several times during the night",
    "we reviewed the imaging together and there is no evidence of a fracture",
    "the processes for refills and prior authorization were reviewed with the front desk",
    "he was advised to call the clinic or go to the emergency department if the symptoms worsen",
    "her weight is stable and her appetite has been good over the past month",
    "the rash began on the trunk and spread to both arms over several days",
    "there is mild tenderness over the lower back with full range of motion",
    "the patient prefers to avoid injections and would rather try oral therapy first",
    "the speed limiter on his scooter was adjusted after the fall last spring",
    "she is up to date on her vaccines and screening tests for her age",
    "we talked about stress at work and ways to manage it including counseling",
    "he was referred to physical therapy for strengthening and balance training",
    "the medication list was reconciled and @ was removed because she no longer takes it",
    "her husband helps with her pills and keeps a written schedule at home",
    "the wound edges are clean and healing well with no signs of infection",
    "she describes the headaches as pressure behind the eyes that worsens in the afternoon",
    "the results were discussed by phone and a copy will be mailed to her",
    "he is concerned about the cost of @ and asked whether a generic is available",
    "vital signs are within normal limits and she appears comfortable in no distress",
    "we will see her back in three months or sooner if needed",
    "neurological exam shows intact strength sensation and reflexes in all four limbs",
    "the patient was given written instructions and verbalized understanding of the plan",
    "his daughter was present for the visit and provided additional history",
};

constexpr std::string_view kSpoken[] = {"comma", "full stop", "comma", "new paragraph", "question mark", "new line"};

// One recogniser-like slip: a vowel swapped, a doubled letter made single, or a soft "c" heard
// as "s".
std::string misheard(std::string word, uint32_t& state) {
  for (size_t i = word.size() / 2; i < word.size(); ++i) {
    if (i > 0 && word[i] == word[i - 1]) return word.erase(i, 1);
  }
  constexpr std::string_view vowels = "aeiou";
  std::vector<size_t> places;
  for (size_t i = 1; i + 1 < word.size(); ++i)
    if (vowels.find(word[i]) != std::string_view::npos) places.push_back(i);
  if (places.empty()) return word + "e";
  const size_t at = places[next(state) % places.size()];
  word[at] = vowels[(vowels.find(word[at]) + 1 + next(state) % 4) % 5];
  return word;
}

}  // namespace

std::vector<std::string> realistic_custom_words(std::size_t count) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string_view w) {
    if (seen.insert(unicode::ascii_lowercase(w)).second) terms.emplace_back(w);
  };
  for (const auto* pinned : {"pruritus", "paresthesia", "Lipitor"}) take(pinned);
  // Round robin over the specialties, so that a short list has all of them.
  std::vector<const std::vector<mv::Entry>*> lists;
  for (const auto& [specialty, entries] : mv::CATALOG().terms) lists.push_back(&entries);
  std::vector<std::string> ordered;
  for (size_t i = 0, left = 1; left; ++i) {
    left = 0;
    for (const auto* l : lists) {
      if (i < l->size()) {
        ordered.push_back((*l)[i].text);
        ++left;
      }
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(kSurnames) * std::size(kFirstNames); ++i) {
    const auto surname = kSurnames[i % std::size(kSurnames)];
    if (i < std::size(kSurnames))
      names.push_back(i % 2 ? "Dr. " + std::string(surname) : std::string(surname));
    else
      names.push_back(std::string(kFirstNames[i / std::size(kSurnames) % std::size(kFirstNames)]) + " " +
                      std::string(surname));
  }
  // Evenly over the ordered terms when fewer are wanted than there are.
  const size_t want_names = std::min(names.size(), count / 10);
  const size_t want_terms = count - want_names;
  std::vector<std::string> out;
  size_t name_at = 0;
  for (size_t i = 0; terms.size() < want_terms && i < ordered.size(); ++i) {
    if (ordered.size() > want_terms && (i * want_terms) % ordered.size() >= want_terms) continue;
    take(ordered[i]);
  }
  for (size_t i = 0; terms.size() < want_terms && i < ordered.size(); ++i) take(ordered[i]);
  for (auto& t : terms) {
    out.push_back(std::move(t));
    if (out.size() % 10 == 9 && name_at < want_names) out.push_back(names[name_at++]);
  }
  while (out.size() < count && name_at < names.size()) out.push_back(names[name_at++]);
  out.resize(std::min(out.size(), count));
  return out;
}

Dictation realistic_dictation(const std::vector<std::string>& custom_words, std::size_t words, unsigned seed) {
  Dictation d;
  uint32_t state = seed;
  std::vector<std::string_view> singles;
  for (const auto& w : custom_words)
    if (w.find(' ') == std::string::npos && w.size() >= 6) singles.push_back(w);
  auto put = [&](std::string_view w) {
    if (!d.text.empty()) d.text += ' ';
    d.text += w;
    d.words += static_cast<size_t>(std::count(w.begin(), w.end(), ' ')) + 1;
  };
  while (d.words < words) {
    const auto sentence = kSentences[next(state) % std::size(kSentences)];
    for (size_t pos = 0; pos <= sentence.size();) {
      size_t end = sentence.find(' ', pos);
      if (end == std::string_view::npos) end = sentence.size();
      const auto w = sentence.substr(pos, end - pos);
      pos = end + 1;
      if (w != "@") {
        put(w);
        if (next(state) % 40 == 0) put(kSpoken[0]);
        continue;
      }
      const auto& custom = custom_words[next(state) % custom_words.size()];
      if (!singles.empty() && next(state) % 3 == 0) {
        put(misheard(unicode::ascii_lowercase(singles[next(state) % singles.size()]), state));
        ++d.misheard;
      } else {
        put(unicode::ascii_lowercase(custom));
      }
    }
    put(kSpoken[1 + next(state) % (std::size(kSpoken) - 1)]);
  }
  return d;
}

}  // namespace corvale::test_support
