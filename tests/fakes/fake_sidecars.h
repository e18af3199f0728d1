#pragma once
// The two on-device AI children as fake programs, and what the tests use to script and watch them.
//
//   build/fake-uzu-server MODEL_PATH PORT     scripted by the JSON file named in FAKE_UZU_SCRIPT
//   build/fake-llm-sidecar PORT               scripted by the JSON file named in FAKE_LLM_SCRIPT
//
// Both keep their real counterparts' contracts and read the script again before every answer, so
// a test changes their behaviour while they run. A script's "log" names a file of JSON lines that
// the fake appends to ({"event":"start",...} once, {"event":"request",...} per request).
//
// Uzu keys: listen_delay_ms, never_listen, exit_after_ms + exit_code, hang, status, content, body
// (raw answer body), log. A request whose X-UZU-Token is not UZU_SHARED_SECRET gets 401.
// LLM keys: listen_delay_ms, never_listen, crash_after (requests answered before it dies),
// replies {type: raw reply text}, prefix (raw text sent first), no_newline, trickle_ms, hang,
// close_without_reply, ignore_shutdown, latin1 (U+0080..U+00FF of a reply sent as single
// bytes, for replies that are not UTF-8), log. Default replies are Success.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

int fake_uzu_server_main(int argc, char** argv);
int fake_llm_sidecar_main(int argc, char** argv);

std::filesystem::path fake_uzu_server_path();   // build/fake-uzu-server
std::filesystem::path fake_llm_sidecar_path();  // build/fake-llm-sidecar

// Writes a script atomically, so a fake that rereads it never sees half of it.
void write_script(const std::filesystem::path& file, const nlohmann::json& script);
// The JSON lines of a fake's log so far (a torn last line is left out).
std::vector<nlohmann::json> read_log(const std::filesystem::path& file);
// Whether a process of that pid still exists; a zombie counts as gone once its parent could reap it.
bool process_alive(int pid);

}  // namespace corvale::fakes
