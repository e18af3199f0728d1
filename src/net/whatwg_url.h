#pragma once
// Absolute URLs parsed and serialised as browsers do (the WHATWG URL Standard), with the failure
// reasons callers show: "relative URL without a base", "empty host", "invalid port number",
// "invalid international domain name", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character". No base URL: relative references fail. Hosts of special schemes go
// through UTS #46 (ICU) to ASCII; IPv4 and IPv6 hosts come out in their canonical forms.
// Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::net {

struct WhatwgUrl {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialised: a domain, dotted IPv4, or "[...]" IPv6
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  bool opaque_path = false;         // "mailto:a@b": path is one text
  std::vector<std::string> path;    // segments, or the opaque path as its one element
  std::optional<std::string> query, fragment;

  // The explicit port, else the scheme's known one (http/ws 80, https/wss 443, ftp 21).
  std::optional<uint16_t> port_or_known_default() const;
  std::string serialize(bool with_fragment = true) const;
};

// The scheme's default port, for the special schemes that have one.
std::optional<uint16_t> default_port(std::string_view scheme);

// Fails with one of the reasons above.
Result<WhatwgUrl> parse_whatwg_url(std::string_view input);

}  // namespace corvale::net
