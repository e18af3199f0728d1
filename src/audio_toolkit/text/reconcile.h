#pragma once
// Merges the plain and the medically guided decode of one speech window.
#include <string>
#include <string_view>
#include <vector>

namespace corvale::audio_toolkit::text {

// Starts from the baseline and swaps in a stretch of the guided text only where the guided text
// spells one of `terms` there, the letters are close, no protected word, number, negation or
// sentence punctuation of the baseline is lost, and that swap is the only way to explain the
// difference. Everything else keeps the baseline's words, case and punctuation. Never fails.
std::string reconcile_medical(std::string_view baseline, std::string_view guided,
                              const std::vector<std::string>& terms);

// 1 - edit distance / longer length, over code points; two empty strings give 1.
double normalized_levenshtein(std::string_view a, std::string_view b);

}  // namespace corvale::audio_toolkit::text
