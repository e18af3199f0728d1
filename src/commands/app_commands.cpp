#include "commands/app_commands.h"

#include "host/app.h"
#include "host/ipc.h"
#include "settings/settings_store.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::commands {
namespace {

namespace uu = audio_toolkit::unicode_util;

constexpr size_t kMaxLogBytes = 200;

auto logger() { return log::get("corvale_app_lib::commands"); }

// Start of the code point that holds byte `at` (or `at` itself when it starts one).
size_t char_boundary_at_or_before(std::string_view text, size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) uu::append_utf8(out, uu::next_code_point(text, pos));
  return out;
}

}  // namespace

std::string prepare_log_text(std::string_view message, bool debug_mode) {
  if (debug_mode) return std::string(message);
  std::string folded;
  for (auto part : uu::split_white_space(message)) {
    if (!folded.empty()) folded += ' ';
    folded += part;
  }
  if (folded.size() <= kMaxLogBytes) return folded;
  folded.resize(char_boundary_at_or_before(folded, kMaxLogBytes));
  return folded + " \u2026";
}

void log_message(host::App& app, std::string_view level, std::string_view message) {
  const bool debug = settings::get_settings(app).debug_mode;
  const auto text = prepare_log_text(message, debug);
  if (level == "error" || level == "err") {
    logger()->debug("{}", text);
  } else if (!debug) {
    return;
  } else if (level == "warn" || level == "warning") {
    logger()->warn("WARN: {}", text);
  } else {
    logger()->debug("{}", text);
  }
}

Result<std::string> get_app_dir_path(host::App& app) {
  auto dir = app.data_dir();
  if (!dir) return fail("Failed to get app data directory: {}", dir.error().message);
  return valid_utf8(dir->string());
}

void register_app_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.direct(
      "log_message",
      [](host::App& app, std::string level, std::string message) -> Result<> {
        log_message(app, level, message);
        return {};
      },
      AppRef{}, Arg<std::string>{"level"}, Arg<std::string>{"message"});
  t.direct(
      "get_app_dir_path", [](host::App& app) { return get_app_dir_path(app); }, AppRef{});
  t.direct(
      "get_microphone_mode", [](host::App&) -> Result<bool> { return false; }, AppRef{});
}

}  // namespace corvale::commands
