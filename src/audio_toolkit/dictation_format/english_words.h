#pragma once
// Common English words, all lower case and at least five letters long, that custom-word
// correction must leave alone: a recogniser that heard "process" correctly has not misheard a
// drug name one sound away. Terms of the bundled medical vocabulary are left out, so a misheard
// form of one still corrects. Built from the system word lists at build time.
#include <cstddef>
#include <string_view>

namespace corvale::audio_toolkit::dictation_format {

// A hash lookup; the table is built from the embedded list on first use.
bool is_common_english_word(std::string_view lower);
// How many words the table holds, after the medical terms are taken out.
std::size_t common_english_word_count();

}  // namespace corvale::audio_toolkit::dictation_format
