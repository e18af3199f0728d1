/*
 * Writes the front end's log lines, answers the data folder's path and answers false for the
 * microphone mode. log_message reads debug mode once and uses it twice: to shape the text through
 * prepare_log_text and to decide which levels are written.
 */
#include "commands/app_commands.h"

#include "host/app.h"
#include "host/ipc.h"
#include "settings/settings_store.h"
#include "util/log.h"
#include "util/unicode.h"

namespace corvale::commands {
namespace {

constexpr size_t kMaxLogBytes = 200;

auto logger() { return log::get("corvale::commands::app_commands"); }

}  // namespace

std::string prepare_log_text(std::string_view message, bool debug_mode) {
  if (debug_mode) return std::string(message);
  std::string folded;
  for (auto part : unicode::unicode_split(message)) {
    if (!folded.empty()) folded += ' ';
    folded += part;
  }
  if (folded.size() <= kMaxLogBytes) return folded;
  // The cut moves back to a character boundary so that no UTF-8 sequence is split: a three-byte
  // character starting at offset 199 is dropped whole, leaving 199 bytes before the ellipsis.
  folded.resize(unicode::utf8_boundary_at_or_before(folded, kMaxLogBytes));
  return folded + " \u2026";
}

void log_message(host::App& app, std::string_view level, std::string_view message) {
  const bool debug = settings::get_settings(app).debug_mode;
  const auto text = prepare_log_text(message, debug);
  // Errors are tested before the debug-mode check, so they reach the logger in both modes, folded
  // and cut when debug mode is off.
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
  return unicode::lossy_utf8(dir->string());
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
