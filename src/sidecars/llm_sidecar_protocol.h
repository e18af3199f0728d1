#pragma once
// The LLM sidecar's line protocol: every request opens its own TCP connection to 127.0.0.1, sends
// one JSON object (keys in ascending byte order, compact, raw UTF-8) and then "\n" in a second
// write, reads one reply line and closes. A reply is {"status":"Success","data":…} or
// {"status":"Error","message":"…"}.
//
// Part of module llm_sidecar; needs nothing of the manager but the port, so it is tested
// against a stub listener. Blocking; any thread but an io thread. No state, no locks.
//
// Error texts: "Failed to connect to sidecar"; the system's text when a time limit cannot be set or
// a write fails or waits past its limit; "Failed to read response from sidecar" (read failure,
// read past its limit or the reply past its total time, invalid UTF-8); "Sidecar response is too
// long (over {} MB)" (the line passed `max_line`; the connection is dropped, the sidecar stays
// usable for the next request, which opens its own); "Sidecar closed connection without a response"; "Failed to
// parse sidecar response"; "Sidecar error: {}"; "Invalid response format" (from the readers).
//
// The debug log names the request type and byte counts, never a prompt, transcript or note.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::llm_sidecar {

// `read` and `write` apply to every single read or write on the socket; `total` bounds the whole
// wait for the reply, so a sidecar that drips a byte now and then cannot hold a caller for ever;
// `max_line` bounds the reply line (a generated note is a few tens of KB).
struct ExchangeLimits {
  std::chrono::milliseconds read{120'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds total{600'000};
  size_t max_line = 16 * 1024 * 1024;
};

// The six requests as their wire text, without the closing "\n".
std::string load_model_request(std::string_view filename, std::string_view models_dir);
std::string unload_model_request();
std::string generate_request(std::string_view prompt, uint64_t max_tokens);
std::string generate_medical_note_request(std::string_view transcript, std::string_view template_name,
                                          std::string_view template_content);
std::string is_loaded_request();
std::string shutdown_request();

// One exchange; answers the "data" of a Success reply as compact JSON text.
Result<std::string> send_request(uint16_t port, std::string_view request, const ExchangeLimits& limits = {});

// One reply line (white space around it allowed): the data's JSON text, "Sidecar error: {}", or
// "Failed to parse sidecar response" (not one object of the reply shape, a repeated key, text after
// it, nesting deeper than 128, a status other than exactly "Success" or "Error").
Result<std::string> parse_reply_line(std::string_view line);

// "text" (a string) or "loaded" (a boolean) of a data value, else "Invalid response format".
Result<std::string> read_text(std::string_view data);
Result<bool> read_loaded(std::string_view data);

}  // namespace corvale::llm_sidecar
