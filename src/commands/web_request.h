#pragma once
// `native_http_request` {method, url, headers, body}: one HTTPS request for the pages to the web
// back end (the host of the configuration's `backend_origin`), answered [status, text] for every
// status. A narrow door: only https to that host (any port), only GET, PUT, POST, PATCH and
// DELETE, only the headers accept, content-type, x-timezone and authorization (any letter case;
// others are dropped). Each call has its own client, 60 s for the whole exchange, no redirects
// (a redirect could carry the bearer token elsewhere), TLS always verified; it goes to the URL as
// our parser serialised it, the host that was checked.
//
// Errors, in the order of the checks: "Invalid URL: {reason}", "Missing host", "Missing port",
// "Destination not allowed", "Unsupported method: {METHOD}", "Invalid header value for {name}"
// (CR, LF or NUL), then the client's text for a failed exchange. Runs as a task; nothing logged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/result.h"

namespace corvale::host {
class CommandTable;
}

namespace corvale::commands {

struct WebRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};

struct WebBackend {
  std::string host;           // the one host allowed, ASCII, lower case
  std::string extra_ca_file;  // roots beside the system's; empty: none
};

// The host of the configuration's backend_origin and its extra roots.
WebBackend web_backend_from_config();

Result<std::pair<uint16_t, std::string>> native_http_request(const WebRequest& request, const WebBackend& backend);

void register_web_request_commands(host::CommandTable& table);

}  // namespace corvale::commands
