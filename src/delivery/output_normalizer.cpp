/*
 * Repairs garbled punctuation by running a fixed table of replacements, row after row, over a copy
 * of the text. The same function serves direct callers and the IPC command registered at the end.
 */
#include "delivery/output_normalizer.h"

#include <array>
#include <utility>

#include "host/ipc.h"

namespace corvale::output_normalizer {
namespace {

// Windows-1252 readings first, then ISO-8859-1 readings; the order is part of the contract.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRepairs = {{
    {"\u00E2\u20AC\u2122", "'"},
    {"\u00E2\u20AC\u02DC", "'"},
    {"\u00E2\u20AC\u0153", "\""},
    {"\u00E2\u20AC\u009D", "\""},
    {"\u00E2\u20AC\u201C", "-"},
    {"\u00E2\u20AC\u201D", "-"},
    {"\u00E2\u20AC\u00A6", "..."},
    {"\u00C2\u00A0", " "},
    {"\u00E2\u0080\u0098", "'"},
    {"\u00E2\u0080\u0099", "'"},
    {"\u00E2\u0080\u009C", "\""},
    {"\u00E2\u0080\u009D", "\""},
    {"\u00E2\u0080\u0093", "-"},
    {"\u00E2\u0080\u0094", "-"},
    {"\u00E2\u0080\u00A6", "..."},
}};

// Copies the stretches between matches into a new string and continues after each match, so
// inserted text is not searched again. `from` must not be empty, or the search would never
// advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (; at != std::string::npos; at = text.find(from, copied)) {
    out.append(text, copied, at - copied);
    out.append(to);
    copied = at + from.size();
  }
  out.append(text, copied);
  text = std::move(out);
}

}  // namespace

std::string normalize_generated_output(std::string_view text) {
  std::string out(text);
  // The replacements are ASCII and the patterns contain none, so one row's result cannot form a
  // match for a later row.
  for (const auto& [from, to] : kRepairs) replace_all(out, from, to);
  return out;
}

std::string normalize_generated_content(std::string_view content) { return normalize_generated_output(content); }

void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  // The repaired string converts into a successful Result; the handler has no error of its own.
  t.direct(
      "normalize_generated_content",
      [](std::string content) -> Result<std::string> { return normalize_generated_content(content); },
      Arg<std::string>{"content"});
}

}  // namespace corvale::output_normalizer
