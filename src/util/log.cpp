/*
 * Turns a filter text into a list of directives and keeps it in one mutex-guarded state, together
 * with the loggers made so far and the standard-error sink they share. Setting a new filter
 * replaces the list and then resets the level of each logger already handed out, so a pointer kept
 * from get() follows later changes. Until a filter is set, the default level is err.
 */
#include "util/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "util/unicode.h"

namespace corvale::log {
namespace {

struct Directive {
  std::string target;  // empty: applies to every target
  spdlog::level::level_enum level;
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives{{"", spdlog::level::err}};
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
};

State& state() {
  // Built on first use, so a logger can be asked for even while other static objects are still
  // being initialised.
  static State s;
  return s;
}

// Only blanks pad the parts of a directive.
constexpr std::string_view kBlanks = " \t";

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"off", spdlog::level::off},   {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"info", spdlog::level::info}, {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace},
  };
  for (const auto& [name, lvl] : names) {
    if (unicode::ascii_iequals(text, name)) {
      out = lvl;
      return true;
    }
  }
  return false;
}

// The first entry is the default, with an empty target, and resolve() depends on it being there. A
// bare level overwrites it, so the last one given wins: "info, corvale::settings=debug" yields
// {"", info} and {"corvale::settings", debug}. An item whose level is not recognised is dropped
// without a message.
std::vector<Directive> parse(std::string_view text) {
  std::vector<Directive> out{{"", spdlog::level::err}};
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = unicode::ascii_trim(text.substr(0, comma), kBlanks);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    spdlog::level::level_enum lvl;
    if (eq == std::string_view::npos) {
      if (parse_level(item, lvl)) {
        out[0].level = lvl;
      } else {
        out.push_back({std::string(item), spdlog::level::trace});  // a bare target: everything
      }
    } else if (parse_level(unicode::ascii_trim(item.substr(eq + 1), kBlanks), lvl)) {
      out.push_back({std::string(unicode::ascii_trim(item.substr(0, eq), kBlanks)), lvl});
    }
  }
  return out;
}

spdlog::level::level_enum resolve(const std::vector<Directive>& ds, std::string_view target) {
  size_t best_len = 0;
  auto level = ds[0].level;
  for (const auto& d : ds) {
    if (d.target.empty()) continue;
    // A prefix must end at a "::" boundary: "corvale::set" does not match "corvale::settings",
    // because the remainder is "tings".
    bool match = target.starts_with(d.target) &&
                 (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
    // With >= the later of two directives for the same target wins.
    if (match && d.target.size() >= best_len) {
      best_len = d.target.size();
      level = d.level;
    }
  }
  return level;
}

}  // namespace

void set_filter(std::string_view directives) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.directives = parse(directives);
  for (auto& [name, logger] : s.loggers) logger->set_level(resolve(s.directives, name));
}

void init() {
  const char* env = std::getenv("CORVALE_LOG");
  set_filter(env ? env : "");
}

spdlog::level::level_enum level_for(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return resolve(s.directives, target);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
  logger->set_level(resolve(s.directives, target));
  logger->flush_on(spdlog::level::warn);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace corvale::log
