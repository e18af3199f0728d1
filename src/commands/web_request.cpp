/*
 * Relays a page's HTTP request to the back end that the configuration names. The registered
 * command packs its arguments into a `WebRequest`, reads the allowed host from the configuration
 * again on each call and passes both to `native_http_request`, which makes its checks before it
 * creates a client, then sends the request and decodes the reply as text. Nothing is kept between
 * calls.
 */
#include "commands/web_request.h"

#include "config/app_config.h"
#include "host/ipc.h"
#include "net/body_text.h"
#include "net/http_client.h"
#include "net/whatwg_url.h"
#include "util/unicode.h"

namespace corvale::commands {
namespace {

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

}  // namespace

WebBackend web_backend_from_config() {
  const auto& config = config::app_config();
  WebBackend backend;
  // An origin that does not parse or has no host leaves `backend.host` empty, and
  // `native_http_request` then refuses each destination.
  if (auto origin = net::parse_whatwg_url(config.backend_origin); origin && origin->host) backend.host = *origin->host;
  backend.extra_ca_file = config.extra_ca_file;
  return backend;
}

Result<std::pair<uint16_t, std::string>> native_http_request(const WebRequest& request, const WebBackend& backend) {
  auto url = net::parse_whatwg_url(request.url);
  if (!url) return fail("Invalid URL: {}", url.error().message);
  if (!url->host || url->host->empty()) return fail("Missing host");
  if (!url->port_or_known_default()) return fail("Missing port");
  // The whole host is compared, not a suffix: with api.example.com allowed, v2.api.example.com is
  // refused.
  if (url->scheme != "https" || backend.host.empty() || !unicode::ascii_iequals(*url->host, backend.host))
    return fail("Destination not allowed");

  net::HttpRequest out;
  out.timeout = std::chrono::seconds(60);
  out.connect_timeout = std::chrono::seconds(60);  // within the whole limit; the client default is shorter
  out.max_redirects = 0;
  out.extra_ca_file = backend.extra_ca_file;
  out.method = ascii_uppercase(request.method);
  if (out.method != "GET" && out.method != "PUT" && out.method != "POST" && out.method != "PATCH" &&
      out.method != "DELETE")
    return fail("Unsupported method: {}", out.method);
  out.url = url->serialize(false);
  for (const auto& [name, value] : request.headers) {
    const auto folded = unicode::ascii_lowercase(name);
    // A header outside the list is skipped before its value is looked at, so a bad value there
    // does not fail the call.
    if (folded != "accept" && folded != "content-type" && folded != "x-timezone" && folded != "authorization") continue;
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would stop
    // before it. The name needs no such test, since it equals one of the four apart from letter
    // case.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fail("Invalid header value for {}", name);
    out.headers.emplace_back(name, value);
  }
  out.default_content_type = false;
  if (request.body) out.body = *request.body;

  auto client = net::make_curl_client();
  auto response = client->send(out);
  if (!response) return std::unexpected(response.error());
  return std::pair<uint16_t, std::string>{static_cast<uint16_t>(response->status),
                                          net::decode_body_text(response->body, response->header("content-type"))};
}

void register_web_request_commands(host::CommandTable& t) {
  using namespace host::ipc;
  t.task(
      "native_http_request",
      [](std::string method, std::string url, std::optional<std::map<std::string, std::string>> headers,
         std::optional<std::string> body) -> Result<host::json> {
        WebRequest request{std::move(method), std::move(url), headers.value_or(std::map<std::string, std::string>{}),
                           std::move(body)};
        auto answer = native_http_request(request, web_backend_from_config());
        if (!answer) return std::unexpected(answer.error());
        return host::json::array({answer->first, answer->second});
      },
      Arg<std::string>{"method"}, Arg<std::string>{"url"}, Opt<std::map<std::string, std::string>>{"headers"},
      Opt<std::string>{"body"});
}

}  // namespace corvale::commands
