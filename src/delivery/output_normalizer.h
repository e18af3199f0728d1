#pragma once
// Repair of generated note text whose typographic punctuation was decoded as Windows-1252 or
// ISO-8859-1 somewhere on its way ("â€™" for ’).
#include <string>
#include <string_view>

namespace corvale::host {
class CommandTable;
}

namespace corvale::output_normalizer {

// Replaces the 15 known mis-decoded sequences with plain ASCII; leaves correctly encoded
// typographic characters alone. Never fails.
std::string normalize_generated_output(std::string_view text);

// Body of the IPC command `normalize_generated_content` {content}: answered directly, with no
// operation context and no rate limit.
std::string normalize_generated_content(std::string_view content);

// `normalize_generated_content` (content), direct.
void register_commands(host::CommandTable& table);

}  // namespace corvale::output_normalizer
