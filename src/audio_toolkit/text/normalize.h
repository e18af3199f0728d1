#pragma once
// Clean-up of the spacing that local speech engines leave around punctuation and apostrophes.
#include <string>
#include <string_view>

namespace corvale::audio_toolkit::text {

// Removes blanks (space, tab) before , . ; : ! ? and the full-width ， 。 ！ ？ 、, except that
// "2 . 5" and "10 : 30" keep theirs; joins contractions split by blanks ("isn 't" -> "isn't");
// trims. Never fails.
std::string normalize_transcript(std::string_view text);

}  // namespace corvale::audio_toolkit::text
