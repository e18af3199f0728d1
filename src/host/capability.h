#pragma once
// What the pages may ask of the host's plugins: the windows a capability is granted to, the
// plugin commands it allows, and the scopes of those that reach the network, files or URLs.
// Checked by App::invoke on the calling window's label before any "plugin:" command runs; the
// application's own commands are not subject to it.
//
// Refusals (exact texts, answered as the call's error):
//   "Not allowed by the capability: {command}"  a window outside the list, or a command not allowed
//   "URL not allowed by the scope: {url}"       an http or opener URL outside its scope
//   "Path not allowed by the scope: {path}"     an fs path outside the resource folder
//
// Immutable once built; read from any thread.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace corvale::host {

struct Capability {
  std::string identifier = {};
  std::set<std::string> windows = {};
  std::set<std::string> commands = {};         // full names, "plugin:window|set_size"
  std::vector<std::string> http_scope = {};    // URL patterns, "*" matches any run of characters
  std::vector<std::string> opener_scope = {};  // URL patterns
  std::vector<std::string> fs_scope = {};      // path patterns; "$RESOURCE" stands for the resource folder
};

// Glob match where "*" matches any run (also empty); "**" is the same. Letter case matters.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL is only checked against a scope when it is well formed: a scheme, no blanks or control
// characters, no backslash, and for http(s) an authority without user information.
bool url_in_scope(const std::vector<std::string>& scope, std::string_view url);

// A path (made absolute and resolved) against path patterns with "$RESOURCE" for resource_dir.
bool path_in_scope(const std::vector<std::string>& scope, std::string_view path,
                   const std::filesystem::path& resource_dir);

// Checks one call. `resource_dir` replaces "$RESOURCE" in the fs scope.
Result<> check_capability(const Capability& capability, std::string_view label, std::string_view command,
                          const nlohmann::json& args, const std::filesystem::path& resource_dir);

}  // namespace corvale::host
