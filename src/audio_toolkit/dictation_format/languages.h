#pragma once
// The dictation language setting ("", "auto", "multi", "en", "en-US", "pt_BR", ...) as the cloud
// roads need it.
#include <optional>
#include <string>
#include <string_view>

namespace corvale::audio_toolkit::dictation_format {

// Whether the batch dictation endpoint takes this language; otherwise the clip is streamed.
bool is_batch_dictation_language(std::string_view language);

// The live speech service's code for the setting ("multi" for automatic detection), or none when
// the service does not take the language.
std::optional<std::string> normalize_nemotron_language(std::string_view language);

}  // namespace corvale::audio_toolkit::dictation_format
