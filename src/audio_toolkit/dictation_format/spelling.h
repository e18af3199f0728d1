#pragma once
// Whether a word is spelled right, by the hunspell dictionaries of American and British English
// (with their inflections: "attaches", "thiazides") and the English medical dictionary
// ("sinoatrial", "azathioprine"). Custom-word correction leaves a correctly spelled word alone: it
// is what the speaker said, not a misheard custom word.
//
// The dictionaries are read from the program's resources ("spelling/"), else from the system's
// hunspell folder, once per process: on the first check, or earlier on a thread of their own when
// prepare_spelling_dictionaries() is called. Without them every word counts as unknown (the
// matcher still has its other lists). Safe from any thread; checks are serialised under one lock,
// which nothing else is taken under. Callers cache the answers: a check costs a few microseconds.
#include <cstddef>
#include <string_view>

namespace corvale::audio_toolkit::dictation_format {

// The word as written, or, failing that, lower-cased with a capital first letter (the medical
// dictionary writes some common terms capitalised: "Thiazide"). Hunspell itself takes a capital
// first letter or all capitals for a word it knows in lower case.
bool is_correctly_spelled(std::string_view word);

// Starts reading the dictionaries on a detached thread unless they are read or being read, so that
// the first dictation does not wait the fifth of a second they take.
void prepare_spelling_dictionaries();

// How many of the three dictionaries (en_US, en_GB, the medical one) were read; waits for them.
std::size_t spelling_dictionary_count();

}  // namespace corvale::audio_toolkit::dictation_format
