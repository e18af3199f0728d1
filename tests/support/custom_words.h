#pragma once
// Custom-word lists and dictation as clinicians produce them, for the matcher's tests and the
// formatter's benchmark: terms taken across the bundled medical vocabulary, clinicians' names,
// and a dictation of ordinary clinical prose with spoken punctuation and misheard custom words.
#include <cstddef>
#include <string>
#include <vector>

namespace corvale::test_support {

// `count` custom words: the vocabulary's terms spread evenly over its specialties (drug,
// procedure and multi-word names), with one in ten a clinician's name ("Dr. Okafor", "Priya
// Raman"). Always holds Pruritus-like neighbours of common words: pruritus, paresthesia, Lipitor.
std::vector<std::string> realistic_custom_words(std::size_t count);

struct Dictation {
  std::string text;
  std::size_t words = 0;
  std::size_t misheard = 0;  // misheard forms of custom words placed in the text
};
// About `words` words of clinical prose drawn from several hundred distinct words, with spoken
// punctuation ("comma", "full stop", "new paragraph") and misheard forms of some custom words.
Dictation realistic_dictation(const std::vector<std::string>& custom_words, std::size_t words, unsigned seed = 7);
// About `words` words of running clinical prose with capitals and marks, as a recogniser writes
// it: eleven visits' notes, some eight hundred distinct words in two thousand, with a custom word
// (one in three misheard) in a dozen places.
Dictation natural_dictation(const std::vector<std::string>& custom_words, std::size_t words, unsigned seed = 7);

}  // namespace corvale::test_support
