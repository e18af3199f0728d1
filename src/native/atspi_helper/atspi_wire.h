#pragma once
// The line protocol between the program and its AT-SPI helper (corvale-atspi, native/desktop/atspi.h):
// one JSON object per line each way, over the helper's standard input and output.
//
// The helper starts with {"ready":true,"version":N,"connected":B} (B: the accessibility bus
// answered). Then each request {"i":SEQ,"op":OP,...} that expects an answer gets one line with
// the same "i", in the order the requests came:
//   application {pid}        → {"e":ID}            (0: none)
//   copy {e,name}            → {"v":VALUE} | {"err":CODE}
//   settable {e,name}        → {"v":BOOL} | {"err":CODE}
//   set {e,name,v}           → {"err":CODE}         (0: success)
//   press {e}                → {"err":CODE}
//   pid {e}                  → {"v":PID} | {"err":CODE}
//   list {e,name}            → {"v":[ID,...]} | {"err":CODE}
//   app_name {pid}           → {"v":TEXT|null}
// and three that get no answer: timeout {e,ms}, retain {e}, release {e}. Every answer that hands
// out elements lists them under "held": each carries one reference for the program, which gives
// it back with release. CODE is an AxError's number. Element 1 is the system-wide element.
//
// Values: null, a string, a boolean, {"location":L,"length":N} (a range), {"element":ID}.
// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/accessibility.h"

namespace corvale::native::atspi_wire {

// Raised whenever a message changes shape; the program refuses a helper of another version.
inline constexpr int kVersion = 1;
inline constexpr uint64_t kSystemWide = 1;
// The longest line either side accepts: a field's whole text fits many times over, and a helper
// gone wrong cannot grow the program's buffer without end.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

nlohmann::json value_to_json(const AxValue& value);
// None for anything that is not one of the value shapes above.
std::optional<AxValue> value_from_json(const nlohmann::json& j);

// The message as one line, newline included.
std::string line_of(const nlohmann::json& message);
// One line without its newline; none when it is not a JSON object.
std::optional<nlohmann::json> parse_line(std::string_view line);

// The elements an answer hands out ("held"); entries that are not element ids are skipped.
std::vector<uint64_t> held_elements(const nlohmann::json& answer);
// A member read only when it has the type asked for (nlohmann's value() throws on any other).
std::optional<uint64_t> unsigned_field(const nlohmann::json& message, const char* key);
std::optional<bool> bool_field(const nlohmann::json& message, const char* key);

// An answer's error code; none when it carries no "err" or the number names no AxError.
std::optional<AxError> error_of(const nlohmann::json& answer);

}  // namespace corvale::native::atspi_wire
