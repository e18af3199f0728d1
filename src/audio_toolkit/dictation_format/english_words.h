#pragma once
// Words that custom-word correction must leave alone, all lower case and at least five letters
// long: a recogniser that heard "process" or "aspirin" correctly has not misheard a drug name one
// sound away. The common English words come from the system word lists at build time; the
// vocabulary words are those of the bundled medical vocabulary's terms.
#include <cstddef>
#include <string_view>

namespace corvale::audio_toolkit::dictation_format {

// A hash lookup; the table is built from the embedded list on first use.
bool is_common_english_word(std::string_view lower);
// How many words the table holds.
std::size_t common_english_word_count();
// A word of a term of the bundled medical vocabulary ("eustachian" of "Eustachian tube
// dysfunction"), split at every character that is not a letter; built on first use.
bool is_vocabulary_word(std::string_view lower);
// A common English word, a vocabulary word or a whole vocabulary term, or a word that the spelling
// dictionaries (spelling.h) know: `core` as written, `lower` its lower-cased form.
bool is_correct_word(std::string_view core, std::string_view lower);

}  // namespace corvale::audio_toolkit::dictation_format
