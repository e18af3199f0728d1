#pragma once
// The JSON forms of DictationMacro. Writing always gives the object form with its keys in field
// order; reading also takes the array form. Errors carry the reader's messages word for word
// ("missing field `enabled`", "invalid length 3, expected struct DictationMacro with 5 elements").
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio_toolkit/dictation_format/macros.h"
#include "util/result.h"

namespace corvale::audio_toolkit::dictation_format {

nlohmann::ordered_json dictation_macro_to_json(const DictationMacro& macro);
nlohmann::ordered_json dictation_macros_to_json(const std::vector<DictationMacro>& macros);

// From an already parsed value. A parsed value cannot show a key given twice; the text readers
// below refuse those.
Result<DictationMacro> dictation_macro_from_json(const nlohmann::json& value);
Result<std::vector<DictationMacro>> dictation_macros_from_json(const nlohmann::json& value);

Result<DictationMacro> parse_dictation_macro(std::string_view json_text);
Result<std::vector<DictationMacro>> parse_dictation_macros(std::string_view json_text);

}  // namespace corvale::audio_toolkit::dictation_format
