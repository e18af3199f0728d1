#pragma once
// A small blocking HTTP client over libcurl. TLS peers are always verified; only http and https
// are spoken. An answer with any status is a success: the caller judges the status.
#include <chrono>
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
  // A longer answer body ends the request with "The answer is larger than {} bytes".
  size_t max_response_bytes = 64 * 1024 * 1024;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as the server sent them, in order
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails only when no answer arrived; the error is libcurl's description.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// A client on libcurl; one easy handle per request, safe to share between threads.
std::shared_ptr<HttpClient> make_curl_client();

// "404 Not Found"; the code alone for codes without a standard phrase.
std::string status_text(long status);

}  // namespace corvale::net
