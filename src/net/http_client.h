#pragma once
// A small blocking HTTP client over libcurl. TLS peers are always verified; only http and https
// are spoken; "Expect: 100-continue" is never sent. An answer with any status is a success: the
// caller judges the status. A failed exchange tells whether a final status line had arrived, so a
// caller can tell "no answer" from "an answer whose body broke off".
// Threads: send blocks; from a coroutine use send_on_pool, which runs it on a blocking pool.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvale::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};  // the whole exchange; zero means none
  long max_redirects = 0;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as the server sent them, in order
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  std::string message;  // libcurl's description
  long status = 0;      // the final status line's code when it had arrived, else 0
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails when no complete answer arrived.
  virtual std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& request) = 0;
  // exchange() with the failure reduced to its message.
  Result<HttpResponse> send(const HttpRequest& request);
};

// A client on libcurl; one easy handle per request, safe to share between threads.
std::shared_ptr<HttpClient> make_curl_client();

// "404 Not Found"; the code alone for codes without a standard phrase.
std::string status_text(long status);

}  // namespace corvale::net
