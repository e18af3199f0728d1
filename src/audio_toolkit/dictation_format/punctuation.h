#pragma once
#include <string>
#include <string_view>

namespace corvale::audio_toolkit::dictation_format {

// Puts the missing space after a sentence end or comma that glues two words ("end.The",
// "one,two"), leaving abbreviations, numbers and file or domain names alone. The result is the
// text's words joined by single spaces.
std::string normalize_glued_punctuation(std::string_view text);

}  // namespace corvale::audio_toolkit::dictation_format
