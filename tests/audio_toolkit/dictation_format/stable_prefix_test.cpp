/*
 * Drives the tracker through partial and final transcripts, then checks which language codes the
 * batch and live paths accept. A word is handed out once two successive partials agree on it and
 * it is not the last word; a final hands out the rest and resets the count.
 */
#include "audio_toolkit/dictation_format/stable_prefix.h"

#include <gtest/gtest.h>

#include "audio_toolkit/dictation_format/languages.h"

namespace corvale::audio_toolkit::dictation_format {
namespace {

struct Step {
  bool final;
  std::string text;
  std::string returned;
  size_t committed;
};

// One tracker serves all steps, so each expectation depends on the steps before it. The committed
// count is read after the call.
void run(const std::vector<Step>& steps) {
  StablePrefixTracker tracker;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(s.final ? tracker.on_final(s.text) : tracker.on_partial(s.text), s.returned);
    EXPECT_EQ(tracker.committed(), s.committed);
  }
}

TEST(StablePrefixTracker, CommitsWordsThatSurviveAndAreNotLast) {
  // In the third step "was" replaces "is", so only two words agree and those are already out. The
  // fifth step confirms "was seen" but holds back "today" as the last word.
  run({
      {false, "the patient", "", 0},
      {false, "the patient is", "the patient", 2},
      {false, "the patient was seen", "", 2},
      {false, "   ", "", 2},  // an empty partial changes nothing
      {false, "the patient was seen today", "was seen", 4},
      {true, "the patient was seen today.", "today.", 0},
      {false, "next utterance", "", 0},
  });
}

TEST(StablePrefixTracker, RevisedCommittedWordsStayAsTyped) {
  // After "patient" turns into "patients" only one word agrees, fewer than the two committed, so
  // nothing is returned. The next partial agrees on five words and returns the third to the fifth;
  // the revised second word is not sent again.
  run({
      {false, "the patient", "", 0},
      {false, "the patient is", "the patient", 2},
      {false, "the patient was seen", "", 2},
      {false, "the patients was seen today", "", 2},
      {false, "the patients was seen today ok", "was seen today", 5},
      {true, "the patients", "", 0},  // shorter than what was committed
  });
  StablePrefixTracker tracker;
  tracker.on_partial("a  b\tc");
  EXPECT_EQ(tracker.words(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DictationLanguages, BatchEndpointLanguages) {
  for (const auto* yes : {"", "  ", "auto", "AUTO", "multi", "en", "en-US", "EN_gb", "pt_BR", "multi-x", "el", "lv"}) {
    EXPECT_TRUE(is_batch_dictation_language(yes)) << yes;
  }
  for (const auto* no : {"ja", "zh-CN", "eng", "tr", "auto-x", "no"})
    EXPECT_FALSE(is_batch_dictation_language(no)) << no;
}

TEST(DictationLanguages, LiveServiceCodes) {
  // The two language sets differ both ways: "ja" works live but not in batch, while "el" and "lv"
  // work in batch but not live.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "multi"},        {" Auto ", "multi"},  {"MULTI", "multi"},   {"en-US", "en"},       {"pt_BR", "pt"},
      {"ja", "ja"},         {"multi-x", "multi"}, {"nb", "nb"},         {"el", std::nullopt},  {"lv", std::nullopt},
      {"mt", std::nullopt}, {"sl", std::nullopt}, {"lt", std::nullopt}, {"eng", std::nullopt}, {"auto-x", std::nullopt},
  };
  for (const auto& [language, code] : cases) EXPECT_EQ(normalize_nemotron_language(language), code) << language;
}

}  // namespace
}  // namespace corvale::audio_toolkit::dictation_format
