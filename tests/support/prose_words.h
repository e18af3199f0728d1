#pragma once
// The distinct words, lower-cased and of at least five letters, of a long English technical text
// (some sixteen thousand lines describing a dictation program: its windows, audio, speech
// recognition, clinical notes and network services), for the tests that correct words never
// become custom words. Only correctly spelled words are kept: those of the system's English word
// lists, the medical vocabulary or the hunspell dictionaries (the text also quotes misspellings
// that must be corrected, and names from code).
#include <string_view>
#include <vector>

namespace corvale::test_support {

const std::vector<std::string_view>& prose_words();

}  // namespace corvale::test_support
