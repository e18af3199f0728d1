#pragma once
// A small blocking HTTP client over libcurl. TLS peers are always verified; only http and https
// are spoken; "Expect: 100-continue" is never sent. An answer with any status is a success: the
// caller judges the status. A failed exchange tells whether a final status line had arrived, so a
// caller can tell "no answer" from "an answer whose body broke off".
// Threads: exchange and send block; a coroutine co_spawns them on the runtime's blocking pool and
// awaits that, never calling them on an io thread.
//
// `stream` is the GET for large bodies (model files): the status and headers reach `on_head`
// first, then the body reaches `on_chunk` piece by piece as it arrives, never held whole. Either
// callback may stop the transfer by answering false. It has no limit on the whole exchange;
// instead it fails when nothing arrives for `stall_timeout`. Redirects from https stay on https.
// Both callbacks run on the calling thread, inside libcurl: they must not call back into the
// same client's transfer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
  // Sent in place of `body` when set, without a copy: large uploads repeated from one image.
  std::shared_ptr<const std::string> shared_body = {};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};  // the whole exchange; zero means none
  long max_redirects = 0;
  // A longer answer body ends the request with "The answer is larger than {} bytes".
  size_t max_response_bytes = 64 * 1024 * 1024;
  // false: a body sent without a Content-Type header goes without one (libcurl adds a form type).
  bool default_content_type = true;
  // A PEM file of roots trusted beside the system's (loopback test servers); empty: none.
  std::string extra_ca_file = {};
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as the server sent them, in order
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct StreamRequest {
  std::string url = {};
  Headers headers = {};
  std::chrono::milliseconds connect_timeout{10'000};
  // Nothing received for this long fails the transfer with "No data received for {} seconds".
  std::chrono::milliseconds stall_timeout{60'000};
  long max_redirects = 0;
  // Redirects go to https only, even from a plain http (loopback) address.
  bool https_redirects_only = false;
};

// The head of a streamed answer; `body` stays empty.
struct StreamHead {
  long status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // none when the server announced no length

  std::optional<std::string> header(std::string_view name) const;
};

struct StreamCallbacks {
  // Once, before any body byte; false stops the transfer.
  std::function<bool(const StreamHead&)> on_head;
  // Every piece of the body in order; false stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

struct StreamEnd {
  bool stopped = false;          // a callback answered false
  std::uint64_t body_bytes = 0;  // handed to on_chunk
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
  // Fails when no answer arrived, when the body broke off (shorter than announced, a dropped
  // connection) or stalled; a transfer a callback stopped is not a failure.
  virtual Result<StreamEnd> stream(const StreamRequest& request, const StreamCallbacks& callbacks) = 0;
};

// A client on libcurl; one easy handle per request, safe to share between threads.
std::shared_ptr<HttpClient> make_curl_client();

// The first header of that name, compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// "404 Not Found"; the code alone for codes without a standard phrase.
std::string status_text(long status);

}  // namespace corvale::net
