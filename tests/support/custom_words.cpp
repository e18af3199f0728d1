/*
 * Builds repeatable test input: a list of custom words, and dictated texts with words from such a
 * list worked into them. The list comes first; a test then hands it to one of the two dictation
 * functions, which walk template text word by word, fill every "@" and keep a running word count
 * that tells them when to stop. Both dictation functions seed their own 32-bit state and pass it
 * by reference through each random choice. The same words, length and seed therefore give the same
 * text, and adding, removing or reordering a single draw changes everything generated after it.
 */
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

// Forty surnames, paired by index arithmetic with the twelve first names below. Their order
// decides which name comes out at which place, so inserting an entry shifts the names after it.
// Lengths are read with std::size, so nothing else has to be updated when the tables grow.
constexpr std::string_view kSurnames[] = {
    "Okafor",   "Lindqvist", "Raman",    "Castellanos", "Nakamura", "Abernathy", "Kowalczyk", "Haddad",
    "Oyelaran", "Brennan",   "Vasquez",  "Thorvaldsen", "Iyer",     "Mbeki",     "Fitzgerald", "Delacroix",
    "Szabo",    "Achterberg", "Moreau",  "Ferreira",    "Gallagher", "Yamamoto", "Petrovic",  "Rahimi",
    "Lungu",    "Okonkwo",   "Sorensen", "Whitcombe",   "Quintero", "Balasubramanian", "Hollister", "Nwosu",
    "Marchetti", "Kaczmarek", "Oduya",   "Pemberton",   "Zielinski", "Aguilar",  "Bhattacharya", "Steinberg"};
constexpr std::string_view kFirstNames[] = {"Priya", "Tomasz", "Adaeze", "Henrik", "Lucia",  "Kwame",
                                            "Mei",   "Rafael", "Ingrid", "Samir",  "Yusuf",  "Beatriz"};

// Advances the shared state by one linear congruential step and returns a number from 0 to 2^24 -
// 1. Being plain integer arithmetic, it gives the same sequence on every platform, which the
// standard library's distributions do not promise.
uint32_t next(uint32_t& state) {
  // Unsigned arithmetic wraps modulo 2^32, and the generator relies on that; a signed type would
  // make the overflow undefined.
  state = state * 1664525u + 1013904223u;
  // The low bits of such a generator repeat quickly: multiplier and increment are both odd, so the
  // lowest bit just alternates between 0 and 1. Callers reduce the result with small moduli such
  // as 3 or 40, which would expose that pattern, so the low eight bits are dropped.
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

// Running clinical prose as a recogniser writes it (capitals, marks, numbers in words), one
// paragraph a visit: some eight hundred distinct words in two thousand. "@" is a place for a
// custom word.
constexpr std::string_view kProse[] = {
    "Mrs. Alvarez is a seventy two year old retired schoolteacher who comes in today for a scheduled review of her heart failure. She tells me that she has been sleeping on three pillows for the past fortnight and wakes up at least once a night feeling short of breath. Her ankles swell toward the evening, although the swelling settles by morning. She has gained roughly four pounds since her last appointment in March. She admits that she has been eating more salty food while her daughter was visiting, and she occasionally forgets the afternoon dose of her water tablet because it makes her rush to the bathroom when she is out shopping. She denies chest pain, fainting or a racing heartbeat. On examination she looks comfortable at rest but becomes breathless after walking from the waiting room. Her pulse is irregular at about ninety, and her blood pressure is one hundred and forty over eighty six. There are fine crackles at both lung bases and pitting edema to the mid shin on each side. We agreed to increase @ for one week, cut back on salt, weigh herself every morning and call us if her weight climbs by more than two pounds in a day.",
    "Mr. Okonjo, a forty eight year old bus driver, was seen for follow up of type two diabetes. His most recent hemoglobin result was slightly higher than we would like, and he explained that shift work makes regular meals difficult. He usually skips breakfast, buys lunch from a petrol station and eats a large dinner late at night. He has noticed some tingling in the soles of his feet, especially after a long shift, but no ulcers or wounds. He checks his sugar only when he feels unwell. We talked through practical changes, such as packing a simple lunch, keeping nuts in the cab instead of sweets, and walking for twenty minutes on his rest days. His feet were examined carefully; sensation to the monofilament was reduced over both big toes, pulses were present, and the skin was intact. His eyes were last screened eighteen months ago, so a new referral was made. We will add @ to his current regimen, review his kidney function and cholesterol in six weeks, and arrange an appointment with the practice nurse for structured education.",
    "The child, a four year old boy, was brought in by his father because of a cough that has lasted nearly three weeks. The cough is worse at night and after running around in the garden. He had a runny nose and a mild temperature at the beginning, which have since settled. There is no history of choking on a small object, and nobody at home smokes. He eats and drinks normally and is still attending nursery, although the staff have commented that he seems tired. His growth has followed the same line on the chart since birth. On listening to his chest there was a faint wheeze on breathing out but good air entry throughout, and his oxygen level was normal. His ears and throat looked unremarkable. I explained to his father that this pattern often follows a viral illness and can take several weeks to resolve. We discussed warning signs, including fast breathing, pulling in of the ribs, blue lips or difficulty speaking, and when to seek urgent help. A short trial of @ through a spacer was offered, with a review in two weeks.",
    "Ms. Chen, thirty four, twisted her right knee playing netball on Saturday. She felt a pop, had to stop playing, and noticed that the knee swelled within a couple of hours. Since then she has been walking with a limp and cannot fully straighten the leg. The knee occasionally gives way when she turns quickly. She has used ice and @ gel with some relief. On examination there was a moderate effusion, tenderness along the inner joint line and discomfort at the end of flexion. The ligaments felt stable, though assessment was limited by pain and guarding. She could bear weight and walk four steps unaided. Given the mechanism and the locking she describes, a meniscal tear is possible. She was advised to rest from sport, continue ice and elevation, and take @ regularly for a few days. A referral to physiotherapy was made, and a scan will be requested if the locking persists or the knee keeps giving way after four weeks of rehabilitation.",
    "Mr. Hughes, a fifty nine year old gardener, asked us to look at a patch of skin on his left temple that has been growing slowly over the last year. It sometimes bleeds when he dries his face with a towel and then forms a crust that falls off and returns. He has spent most of his working life outdoors and admits he rarely wears a hat or sunscreen. There is no family history of skin cancer. The lesion measures about eight millimetres, is pearly with a rolled edge and fine blood vessels across its surface, and there is a small central ulcer. No lymph nodes were felt in the neck. The appearance is typical of a basal cell carcinoma, which I explained is a common skin cancer that grows locally and very rarely spreads. We discussed treatment options, including surgical removal, and an urgent referral was sent to the dermatology team. He was also given advice on sun protection and asked to check the rest of his skin and report any new or changing moles.",
    "A twenty six year old graduate student attended because of low mood and poor sleep since the autumn. She describes losing interest in hobbies she used to enjoy, struggling to concentrate on her thesis and feeling guilty about falling behind. She falls asleep late, wakes early and lies awake worrying about money and her future. Her appetite has reduced and she has lost some weight. She has had fleeting thoughts that life is not worth living but no plans or intent, and she has never harmed herself. She drinks alcohol at weekends, does not use drugs and has supportive friends, although she has withdrawn from them recently. Her questionnaire score was in the moderate range. We talked about the nature of depression, self help resources, regular routine and exercise. She would like to try talking therapy, and a self referral link was shared. We also discussed starting @, its likely benefits and side effects, and the importance of continuing it for several months. A safety plan was agreed, and she will be contacted by telephone next week.",
    "Mrs. Patel is twenty eight weeks pregnant with her second baby and came in for a routine antenatal check. She feels well and reports regular movements. She has had some heartburn after meals, which improves when she sits upright, and occasional cramp in her calves at night. She denies headaches, visual disturbance, abdominal pain or bleeding. Her first pregnancy ended in a normal delivery at term. Her blood pressure today was within the normal range and her urine showed no protein. The size of her bump was consistent with her dates, and the baby's heartbeat was heard clearly. We discussed the results of her recent blood tests, which showed a mild anaemia, and she was advised to take @ with orange juice rather than tea. Her glucose test was normal. She was given information about her vaccinations, signs of early labour and reduced movements, and the number to call at any time. Her next appointment has been booked with the midwife in three weeks.",
    "Mr. Douglas, an eighty five year old widower, was visited at home after two falls in the past month. He lives alone in a terraced house with the bedroom and bathroom upstairs. The first fall happened when he got up at night to pass urine; the second occurred in the kitchen when he turned too quickly. He did not lose consciousness and managed to get up by himself on both occasions, but he was on the floor for almost an hour the second time. He takes eleven different medicines, including tablets for blood pressure and a sleeping tablet he has used for years. His lying and standing blood pressures showed a significant drop on standing, and he felt dizzy when he stood. His gait was slow and unsteady, and he uses furniture to steady himself. We reviewed his medicines together and agreed to stop the sleeping tablet gradually and reduce @. A referral was made to the falls service and occupational therapy for rails, a commode and a personal alarm, and his daughter will help with shopping.",
    "A sixty three year old woman with a long history of smoking presented with a productive cough and increasing breathlessness over five days. Her phlegm has turned green, and she has had a fever and aching muscles. She normally manages her chronic lung disease with @ and a second inhaler and can walk to the shops, but now she becomes breathless getting dressed. Her oxygen saturation was lower than her usual level, her temperature was raised, and her breathing rate was mildly increased. There were coarse crackles at the right base with some wheeze throughout. She was alert, able to talk in full sentences and drinking well. After discussion we agreed that she could be treated at home with a course of @ and steroid tablets, alongside more frequent use of her reliever inhaler. She was shown how to use the inhaler with a spacer. We arranged a chest film and a telephone review in two days, and she knows to call an ambulance if her breathing gets worse, her lips turn blue or she becomes confused.",
    "Mr. Fletcher returned ten days after a laparoscopic removal of his gallbladder. He reports that the pain has mostly settled and he now takes @ only in the evening. He is eating small meals without nausea, although fatty food still gives him some discomfort. His bowels have opened normally. He was worried about a little clear fluid on the dressing over the navel wound. On inspection all four small wounds were healing well; the navel wound was slightly moist but there was no redness, warmth, swelling or pus, and his temperature was normal. The skin glue was intact on the other sites. I reassured him that this is common and advised him to keep the area clean and dry and to change the dressing daily. He can shower but should avoid soaking in the bath for another week. He plans to return to his office job next Monday and has been advised to avoid heavy lifting for four to six weeks. He will contact us if he develops a fever, spreading redness, yellow skin or worsening pain.",
    "A forty one year old man attended with sudden severe pain in his left loin that began early this morning and comes in waves. The pain spreads toward his groin, and he has been unable to find a comfortable position. He vomited twice at home. He has noticed that his urine looks darker than usual but has not seen obvious blood. He had a similar episode five years ago that settled on its own. He works in a hot warehouse and admits that he drinks very little water during the day. On examination he was restless and sweaty, his temperature was normal, and his abdomen was soft with tenderness in the left flank but no guarding. A dipstick of his urine showed blood. The most likely explanation is a kidney stone. He was given an injection for the pain with good effect, and @ was prescribed for the coming days. He should drink plenty of fluids, sieve his urine if he can, and attend the emergency department if he develops a fever, shaking chills, persistent vomiting or pain that his tablets do not control. A scan of his kidneys has been requested, along with blood tests, and we will see him again once the results are back."};

// Entry 0 is the comma dropped in between words; a sentence end draws from entries 1 to 5. The
// second "comma" belongs to that group and makes about one sentence in five end with a comma, so
// keep the first entry apart when editing the list.
constexpr std::string_view kSpoken[] = {"comma", "full stop", "comma", "new paragraph", "question mark", "new line"};

// One recogniser-like slip: a vowel swapped, a doubled letter made single, or a soft "c" heard
// as "s".
std::string misheard(std::string word, uint32_t& state) {
  // Doubled letters are looked for from the middle of the word on, and the first one found wins
  // without drawing a random number. "brennan" (7 letters, starting at index 3) has its pair at 3
  // and 4 and becomes "brenan". In "gallagher" the search starts at index 4, past the "ll", so the
  // word goes on to the vowel swap instead.
  for (size_t i = word.size() / 2; i < word.size(); ++i) {
    // The check on i matters for a one-letter word, where the search starts at 0 and there is no
    // letter before it.
    if (i > 0 && word[i] == word[i - 1]) return word.erase(i, 1);
  }
  // Lower case only, so callers pass the word through ascii_lowercase first; a capital vowel would
  // not be found here.
  constexpr std::string_view vowels = "aeiou";
  std::vector<size_t> places;
  // The first and last letters are left out, so the slip falls inside the word. Writing the bound
  // as i + 1 < size keeps an empty word from wrapping size() - 1 round to a huge number.
  for (size_t i = 1; i + 1 < word.size(); ++i)
    if (vowels.find(word[i]) != std::string_view::npos) places.push_back(i);
  // With no inner vowel there is nothing to swap and the modulo below would divide by zero. Such a
  // word still comes back changed: "rhythm" becomes "rhythme".
  if (places.empty()) return word + "e";
  const size_t at = places[next(state) % places.size()];
  // Moves one to four steps round the ring of five vowels, so the result cannot be the vowel it
  // started from. In "pruritus" the candidates are at 2, 4 and 6; if 6 is chosen, "u" is index 4,
  // and a draw of 2 gives (4 + 1 + 2) % 5 = 2, that is "i", hence "pruritis".
  word[at] = vowels[(vowels.find(word[at]) + 1 + next(state) % 4) % 5];
  return word;
}

}  // namespace

// Gathers unique terms up to their quota, then weaves in names at every tenth place. No random
// numbers are used, so the result depends only on the count and the vocabulary. It can be shorter
// than asked when the vocabulary and all the names together do not reach the count.
std::vector<std::string> realistic_custom_words(std::size_t count) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  // Duplicates are judged without regard to ASCII case, but the first spelling seen is the one
  // kept. A vocabulary entry that differs from a pinned word only in case is therefore skipped.
  // Names do not pass through here.
  auto take = [&](std::string_view w) {
    if (seen.insert(unicode::ascii_lowercase(w)).second) terms.emplace_back(w);
  };
  // Taken before the vocabulary, so they lead the list and use up three places of the term quota.
  for (const auto* pinned : {"pruritus", "paresthesia", "Lipitor"}) take(pinned);
  // Round robin over the specialties, so that a short list has all of them.
  std::vector<const std::vector<mv::Entry>*> lists;
  // The binding is a reference, so the stored address is that of the catalog's own vector and the
  // entries are not copied.
  for (const auto& [specialty, entries] : mv::catalog().terms) lists.push_back(&entries);
  std::vector<std::string> ordered;
  // Pass i takes the i-th entry of each list that is long enough, and left counts how many were.
  // It starts at 1 only to enter the loop, which ends after a pass that finds nothing. Lists A, B
  // and C of 3, 1 and 2 entries give A0 B0 C0 A1 C1 A2.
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
  // Yields 40 * 12 = 480 different names. The first forty are surnames alone, with "Dr. " before
  // each one at an odd index; after that the quotient picks the first name and the remainder the
  // surname. For i = 42, 42 / 40 = 1 is "Tomasz" and 42 % 40 = 2 is "Raman".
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
  // A count of 100 splits into 10 names and 90 terms, a count below 10 has no name quota, and from
  // 4800 upward the names stay at 480 while terms take the rest.
  const size_t want_terms = count - want_names;
  std::vector<std::string> out;
  size_t name_at = 0;
  for (size_t i = 0; terms.size() < want_terms && i < ordered.size(); ++i) {
    // Keeps an index when its multiple of the quota, modulo the length, falls below the quota,
    // which spreads the picks evenly. With 10 terms and a quota of 4 the remainders run 0, 4, 8,
    // 2, 6, 0, 4, 8, 2, 6, so indices 0, 3, 5 and 8 are kept. Taking the first four instead would
    // favour the start of each specialty.
    if (ordered.size() > want_terms && (i * want_terms) % ordered.size() >= want_terms) continue;
    take(ordered[i]);
  }
  // Duplicates met in the spread pass can leave the quota unfilled. This second pass starts again
  // from the front without skipping, and take ignores whatever is already in.
  for (size_t i = 0; terms.size() < want_terms && i < ordered.size(); ++i) take(ordered[i]);
  // The strings are moved out, so terms must not be read after this loop.
  for (auto& t : terms) {
    out.push_back(std::move(t));
    // A length of 9, 19, 29 and so on means nine terms have gone in since the last name, so names
    // land at indices 9, 19, 29. Because pushing the name changes the length, the test has to
    // follow the push of the term.
    if (out.size() % 10 == 9 && name_at < want_names) out.push_back(names[name_at++]);
  }
  while (out.size() < count && name_at < names.size()) out.push_back(names[name_at++]);
  // Cuts the list when the pinned words alone exceed a count below three. The minimum also keeps
  // resize from padding a short list with empty strings.
  out.resize(std::min(out.size(), count));
  return out;
}

// Strings randomly chosen sentences together in lower case, with punctuation spoken as words. The
// list must not be empty, because an index is taken modulo its size at each "@".
Dictation realistic_dictation(const std::vector<std::string>& custom_words, std::size_t words, unsigned seed) {
  Dictation d;
  uint32_t state = seed;
  // Candidates for mishearing: entries without a space and at least six bytes long. The views
  // point into custom_words, which outlives them, and nothing in the result refers to them.
  std::vector<std::string_view> singles;
  for (const auto& w : custom_words)
    if (w.find(' ') == std::string::npos && w.size() >= 6) singles.push_back(w);
  // Everything added to the text goes through here, which keeps the count in step with it. A
  // phrase counts by its spaces, so "full stop" adds two words and a three-word term adds three.
  auto put = [&](std::string_view w) {
    if (!d.text.empty()) d.text += ' ';
    d.text += w;
    d.words += static_cast<size_t>(std::count(w.begin(), w.end(), ' ')) + 1;
  };
  // Tested only between sentences, so the text runs past the requested length by up to the rest of
  // one sentence and its closing mark. Zero words gives an empty text.
  while (d.words < words) {
    const auto sentence = kSentences[next(state) % std::size(kSentences)];
    for (size_t pos = 0; pos <= sentence.size();) {
      size_t end = sentence.find(' ', pos);
      // The last word has no space after it. Without this, npos + 1 would wrap to 0 and the walk
      // would start the sentence again for ever.
      if (end == std::string_view::npos) end = sentence.size();
      const auto w = sentence.substr(pos, end - pos);
      pos = end + 1;
      // An exact comparison is enough because these templates have no punctuation attached to "@".
      if (w != "@") {
        put(w);
        // On average one comma for forty ordinary words; filled-in custom words are not followed
        // by one.
        if (next(state) % 40 == 0) put(kSpoken[0]);
        continue;
      }
      // Drawn before it is known whether a misheard form will be used instead, so this step of the
      // sequence is spent either way. Moving it into the else branch would change the text for a
      // given seed.
      const auto& custom = custom_words[next(state) % custom_words.size()];
      // The emptiness test comes first, which protects the modulo in the next line and also means
      // no draw is spent when there are no candidates. Otherwise about one place in three gets a
      // misheard form, made from a freshly drawn candidate and not from the word chosen above.
      if (!singles.empty() && next(state) % 3 == 0) {
        put(misheard(unicode::ascii_lowercase(singles[next(state) % singles.size()]), state));
        ++d.misheard;
      } else {
        put(unicode::ascii_lowercase(custom));
      }
    }
    // The draw gives 0 to 4 and the added 1 skips entry 0, so every sentence is followed by one of
    // entries 1 to 5.
    put(kSpoken[1 + next(state) % (std::size(kSpoken) - 1)]);
  }
  return d;
}

// Here the prose is read in its fixed order and the seed affects only what replaces each "@". As
// in the other function, custom_words must hold at least one entry.
Dictation natural_dictation(const std::vector<std::string>& custom_words, std::size_t words, unsigned seed) {
  Dictation d;
  uint32_t state = seed;
  std::vector<std::string_view> singles;
  for (const auto& w : custom_words)
    if (w.find(' ') == std::string::npos && w.size() >= 6) singles.push_back(w);
  // Starts again at the first visit after the last, so any length can be served, at the price of
  // repeated prose.
  for (size_t paragraph = 0; d.words < words; ++paragraph) {
    const auto text = kProse[paragraph % std::size(kProse)];
    // The length is also tested after each word, so the text may stop in mid-sentence. It
    // overshoots only when the final piece is a term of several words: at 9 of 10 words, a
    // two-word name brings the count to 11.
    for (size_t pos = 0; pos < text.size() && d.words < words;) {
      size_t end = text.find(' ', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string w(text.substr(pos, end - pos));
      pos = end + 1;
      // Marks are attached to words in this prose, so the placeholder can appear as "@." or "@,"
      // and an equality test would miss those.
      if (w.starts_with('@')) {
        // Copied before w is overwritten, then put back after the replacement, so "@." filled with
        // "Lipitor" becomes "Lipitor.".
        const auto rest = w.substr(1);
        if (!singles.empty() && next(state) % 3 == 0) {
          w = misheard(unicode::ascii_lowercase(singles[next(state) % singles.size()]), state);
          ++d.misheard;
        } else {
          // Keeps the capitals of the list entry, whereas a misheard form is in lower case.
          w = custom_words[next(state) % custom_words.size()];
        }
        w += rest;
      }
      if (!d.text.empty()) d.text += ' ';
      d.text += w;
      // Counted after the replacement, since one placeholder may have turned into several words.
      d.words += static_cast<size_t>(std::count(w.begin(), w.end(), ' ')) + 1;
    }
  }
  return d;
}

}  // namespace corvale::test_support
