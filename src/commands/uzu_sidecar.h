#pragma once
// The on-device note commands: privacy-mode availability, the server's status, start and stop,
// its address and secret, a health probe and the note itself. They reach the one
// `UzuSidecarManager` through the managed state `UzuManagerState`; the pages call them through
// their local AI client.
//
// Threads: `is_privacy_mode_available` runs on the main thread; the rest are tasks of the runtime's
// pool and may overlap (two notes may run against one server at once). Nothing here holds a lock.
//
// Every failure travels as the command's error string; no reply carries "success" false. Texts:
// "Authentication required: No user logged in" (start, auth token, note); the unavailable reason
// or "Local AI is unavailable."; "Failed to find an available port for local AI"; "Failed to start
// Uzu sidecar: {}"; "Uzu sidecar is not running"; "Failed to send request to Uzu: {}"; "Uzu API
// error: {}"; "Failed to parse Uzu response: {}"; "Invalid response format from Uzu".
//
// The secret that `get_uzu_auth_token` answers is never logged; a note's text neither.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sidecars/uzu_sidecar.h"
#include "util/result.h"

namespace corvale::host {
class CommandTable;
}

namespace corvale::commands::uzu_sidecar {

using corvale::uzu_sidecar::UzuManagerState;

// The argument of `start_uzu_sidecar`: {"model_path", "port"} or [model_path, port].
struct StartUzuRequest {
  std::string model_path;
  std::optional<uint16_t> port;
};

struct Prompts {
  std::string system;
  std::string user;
};
// The system and user prompts of an on-device note. The template case applies when the content
// is given and not blank; content and transcript are inserted exactly as given.
Prompts build_medical_note_prompts(const std::string& transcript, const std::optional<std::string>& template_content);

// Drops the first <think>…</think> block, trims and repairs mis-decoded typography.
std::string clean_model_output(std::string_view text);

// The note in an on-device server's chat-completion answer (choices[0].message.content, cleaned),
// or "Failed to parse Uzu response: {}" / "Invalid response format from Uzu".
Result<std::string> read_uzu_reply(std::string_view body);

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::uzu_sidecar
