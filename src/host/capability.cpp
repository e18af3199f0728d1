/*
 * Decides whether a window may make a given plugin call. check_capability first looks up the
 * window and the command name, then, for commands that carry a URL or a path, takes that text from
 * the arguments and tests it against a scope. Both kinds of text are brought to one canonical form
 * before glob_match compares them with the patterns, so different spellings of one target get the
 * same verdict.
 */
#include "host/capability.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace corvale::host {
namespace {

using nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme and host are compared without regard to letter case; the rest as written.
std::optional<std::string> canonical_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // Browsers read a backslash in an http address as a slash, so the host judged here could differ
  // from the one reached.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  // The colon is not at position 0, so scheme has a first character to look at.
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::ranges::all_of(scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // Other schemes have no authority to check: "TEL:+123" becomes "tel:+123" and can match "tel:*".
  if (scheme != "http" && scheme != "https") return scheme + ":" + std::string(rest);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string tail = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (tail.front() != '/') tail.insert(0, "/");
  return scheme + "://" + lower(authority) + tail;
}

// Walks nested objects key by key. A missing key, a non-object on the way and a value that is no
// string all give empty text.
std::string field_text(const json& args, std::initializer_list<std::string_view> path) {
  const json* node = &args;
  for (auto key : path) {
    if (!node->is_object()) return {};
    auto it = node->find(key);
    if (it == node->end()) return {};
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : std::string{};
}

}  // namespace

// Greedy match that backtracks only to the latest star. For "a*bc" on "abbc" the star first takes
// nothing; "c" then fails against the second "b", so the star takes one character and "bc" matches
// the rest. A star also crosses "/".
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star = p;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool path_in_scope(const std::vector<std::string>& scope, std::string_view path,
                   const std::filesystem::path& resource_dir) {
  if (path.empty()) return false;
  std::error_code ec;
  // Resolved first, so that ".." and links cannot climb out of the folder.
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec || !resolved.is_absolute()) return false;
  // The folder is resolved as well, so that both sides are real paths even when it is reached
  // through a link.
  auto root = std::filesystem::weakly_canonical(resource_dir, ec);
  if (ec) return false;
  return std::ranges::any_of(scope, [&](const std::string& p) {
    std::string pattern = p;
    if (auto at = pattern.find("$RESOURCE"); at != std::string::npos) pattern.replace(at, 9, root.string());
    return glob_match(pattern, resolved.string());
  });
}

// An empty scope allows nothing.
bool url_in_scope(const std::vector<std::string>& scope, std::string_view url) {
  auto canonical = canonical_url(url);
  if (!canonical) return false;
  // Patterns are written in canonical form already ("https://host/*", "tel:*").
  return std::ranges::any_of(scope, [&](const std::string& pattern) { return glob_match(pattern, *canonical); });
}

Result<> check_capability(const Capability& capability, std::string_view label, std::string_view command,
                          const json& args, const std::filesystem::path& resource_dir) {
  std::string name(command);
  if (!capability.windows.contains(std::string(label)) || !capability.commands.contains(name))
    return fail("Not allowed by the capability: {}", command);

  if (command.starts_with("plugin:http|fetch")) {
    // fetch names its URL; the later calls of one request refer to it by id.
    if (command == "plugin:http|fetch") {
      // Only the field the fetch itself reads, so that the check and the request see one URL.
      auto url = field_text(args, {"clientConfig", "url"});
      if (!url_in_scope(capability.http_scope, url)) return fail("URL not allowed by the scope: {}", url);
    }
  } else if (command.starts_with("plugin:opener|")) {
    if (command == "plugin:opener|open_url") {
      auto url = field_text(args, {"url"});
      if (!url_in_scope(capability.opener_scope, url)) return fail("URL not allowed by the scope: {}", url);
    } else if (command == "plugin:opener|reveal_item_in_dir") {
      // Revealing a file is a file access: it shares the fs scope.
      auto path = field_text(args, {"path"});
      if (!path_in_scope(capability.fs_scope, path, resource_dir))
        return fail("Path not allowed by the scope: {}", path);
    }
  } else if (command.starts_with("plugin:fs|")) {
    auto path = field_text(args, {"path"});
    if (!path.empty() && !path_in_scope(capability.fs_scope, path, resource_dir))
      return fail("Path not allowed by the scope: {}", path);
  }
  // Commands with no branch of their own above were judged by window and name alone.
  return {};
}

}  // namespace corvale::host
