/*
 * Checks how a plain transcript (baseline) is corrected from a second one (guided) with a list of
 * medical terms, and how string similarity is scored. The correction tests run tables or built-up
 * sentences through reconcile_medical and compare the whole result, so a stray change outside the
 * corrected span fails too. Refusal shows as the baseline coming back unchanged, not as an error.
 * The limits on word count and gap size are each tested at the last accepted value and one past
 * it.
 */
#include "audio_toolkit/text/reconcile.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using corvale::audio_toolkit::text::normalized_levenshtein;
using corvale::audio_toolkit::text::reconcile_medical;

namespace {

// One row for either table. A null `expected` means the baseline must come back as it was; only
// the refusal test translates null, so rows of the replacement test need a real string.
struct Case {
  const char* what;
  const char* baseline;
  const char* guided;
  std::vector<std::string> terms;
  const char* expected;
};

std::string repeat(const char* word, int n) {
  std::string out;
  // The separator goes before every word but the first, so there is no trailing blank. The
  // std::string wrapper is needed because two C strings cannot be added.
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + word;
  return out;
}

}  // namespace

TEST(ReconcileMedical, ReplacesOnlyUniqueCloseTermSpans) {
  // The words both texts share frame each gap, and the guided wording fills it. Case and
  // punctuation outside the gap come from the baseline: "metaprolol," becomes "metoprolol," with
  // its comma. Inside the gap the guided form wins over the term list, as the hyphen in
  // "Guillain-Barre" shows.
  const Case cases[] = {
      {"split word",
       "patient takes hydro chloro thiazide daily",
       "patient takes hydrochlorothiazide daily",
       {"hydrochlorothiazide"},
       "patient takes hydrochlorothiazide daily"},
      {"misspelling",
       "started on metaprolol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       "started on metoprolol yesterday"},
      {"baseline case and outside punctuation stay",
       "Started on metaprolol, yesterday.",
       "started on metoprolol yesterday",
       {"metoprolol"},
       "Started on metoprolol, yesterday."},
      {"guided spelling carried as written",
       "diagnosed with guillan bare syndrom",
       "diagnosed with Guillain-Barre syndrome",
       {"Guillain Barre syndrome"},
       "diagnosed with Guillain-Barre syndrome"},
      {"a word of a multi-word term found in the guided text",
       "history of a trial fibrillation",
       "history of atrial fibrillation",
       {"atrial fibrillation"},
       "history of atrial fibrillation"},
      {"two gaps",
       "on metaprolol and amiodorone now",
       "on metoprolol and amiodarone now",
       {"metoprolol", "amiodarone"},
       "on metoprolol and amiodarone now"},
  };
  for (const auto& c : cases) EXPECT_EQ(reconcile_medical(c.baseline, c.guided, c.terms), c.expected) << c.what;
}

TEST(ReconcileMedical, RefusesWhereTheBaselineMustStand) {
  // Most rows differ from an accepted replacement by one obstacle. Punctuation or a line feed
  // inside the span blocks it, though a comma after the span does not. The prednisone and insulin
  // rows are refused although neither word is in the passed list. "metropolis" scores 0.6 against
  // "metoprolol" (four edits over ten letters), where the accepted "metaprolol" scores 0.9.
  const Case cases[] = {
      {"ambiguous covering",
       "history of a trial fib relation",
       "history of atrial fibrillation",
       {"atrial fibrillation"},
       nullptr},
      {"not a passed term",
       "started on metaprolol yesterday",
       "started on metoprolol yesterday",
       {"atenolol"},
       nullptr},
      {"case only", "Started On Metoprolol", "started on metoprolol", {"metoprolol"}, nullptr},
      {"comma in the span",
       "started on meta, prolol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       nullptr},
      {"line feed in the span",
       "started on meta\nprolol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       nullptr},
      {"full stop in the span",
       "started on meta. prolol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       nullptr},
      {"protected word",
       "started on meto per lol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       nullptr},
      {"number in the baseline",
       "started on meto 2 prolol yesterday",
       "started on metoprolol yesterday",
       {"metoprolol"},
       nullptr},
      {"number in the guided text",
       "started on metaprolol yesterday",
       "started on metoprolol2 yesterday",
       {"metoprolol2"},
       nullptr},
      {"negation no", "started on noxaparin yesterday", "started on enoxaparin yesterday", {"enoxaparin"}, nullptr},
      {"negation not",
       "started on notriptyline yesterday",
       "started on nortriptyline yesterday",
       {"nortriptyline"},
       nullptr},
      {"catalogue term in the baseline",
       "started on prednisone yesterday",
       "started on prednisolone yesterday",
       {"prednisolone"},
       nullptr},
      {"catalogue word in the baseline", "history of insulin oma", "history of insulinoma", {"insulinoma"}, nullptr},
      {"word of a passed term in the baseline",
       "hydro chlorothiazide",
       "hydrochlorothiazide",
       {"hydrochlorothiazide", "chlorothiazide"},
       nullptr},
      {"too far apart", "started on metropolis yesterday", "started on metoprolol yesterday", {"metoprolol"}, nullptr},
      {"guided term too short", "take sena nightly", "take senna nightly", {"senna"}, nullptr},
      {"inserted term only", "patient takes daily", "patient takes metoprolol daily", {"metoprolol"}, nullptr},
      {"blank baseline", " \t ", "metoprolol", {"metoprolol"}, nullptr},
      {"no words", "...", "metoprolol", {"metoprolol"}, nullptr},
  };
  for (const auto& c : cases) {
    // Falls back to the row's own baseline, since comparing a std::string with a null pointer is
    // undefined.
    const char* expected = c.expected ? c.expected : c.baseline;
    EXPECT_EQ(reconcile_medical(c.baseline, c.guided, c.terms), expected) << c.what;
  }
}

TEST(ReconcileMedical, WordLimitIsFourHundredOnEitherSide) {
  const std::vector<std::string> terms = {"metoprolol"};
  // The fixed part has four words, so these fillers give 400 words, still corrected, and 401, left
  // alone.
  for (int filler : {396, 397}) {
    std::string baseline = "started on metaprolol yesterday " + repeat("then", filler);
    std::string guided = "started on metoprolol yesterday " + repeat("then", filler);
    std::string expected = filler == 396 ? guided : baseline;
    EXPECT_EQ(reconcile_medical(baseline, guided, terms), expected) << filler + 4 << " words";
  }
  std::string baseline = "started on metaprolol yesterday";
  // Only the guided text is too long here, 401 words against 4, which shows that the limit holds
  // for each side separately.
  std::string guided = "started on metoprolol yesterday " + repeat("then", 397);
  EXPECT_EQ(reconcile_medical(baseline, guided, terms), baseline);
}

TEST(ReconcileMedical, GapOfTwelveBaselineWordsIsTheLargestProcessed) {
  // Three terms, each heard as four pieces: only the 4+4+4 split covers the gap.
  const std::vector<std::string> terms = {"hydrochlorothiazide", "amiodarone", "metoprolol", "lisinopril"};
  // Twelve pieces in groups of four; joined, each group spells its term exactly, so only the way
  // the gap is split is in question.
  const std::string pieces = "hydro chloro thia zide ami oda ro ne met op ro lol";
  EXPECT_EQ(reconcile_medical("on " + pieces + " now", "on hydrochlorothiazide amiodarone metoprolol now", terms),
            "on hydrochlorothiazide amiodarone metoprolol now");
  // "lisinoprel" is one letter off its term, yet as the thirteenth word between "on" and "now" it
  // pushes the gap past the limit, and none of the four terms is corrected.
  const std::string thirteen = "on " + pieces + " lisinoprel now";
  EXPECT_EQ(reconcile_medical(thirteen, "on hydrochlorothiazide amiodarone metoprolol lisinopril now", terms),
            thirteen);
}

TEST(NormalizedLevenshtein, CountsCodePoints) {
  // Two empty strings have no longer length to divide by, so the score is set at 1.0.
  EXPECT_DOUBLE_EQ(normalized_levenshtein("", ""), 1.0);
  EXPECT_DOUBLE_EQ(normalized_levenshtein("abc", ""), 0.0);
  // The score is 1 minus edits over the longer length: three edits, seven letters.
  EXPECT_DOUBLE_EQ(normalized_levenshtein("kitten", "sitting"), 1.0 - 3.0 / 7.0);
  EXPECT_DOUBLE_EQ(normalized_levenshtein("metaprolol", "metoprolol"), 0.9);
  // One substitution in four code points gives 0.75. Counted in UTF-8 bytes it would be two edits
  // in five, or 0.6.
  EXPECT_DOUBLE_EQ(normalized_levenshtein("caf\u00E9", "cafe"), 0.75);
}
