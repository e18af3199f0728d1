#include "net/http_client.h"

#include <mutex>

#include <curl/curl.h>

#include "util/unicode.h"

namespace corvale::net {

namespace {

// A header line arrives with its CRLF, so only its end also sheds line breaks.
std::string_view trim_header_part(std::string_view s) {
  return unicode::ascii_trim_end(unicode::ascii_trim_start(s, " \t"), " \t\r\n");
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct HeaderSink {
  Headers* headers;
  long final_status = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  Headers* headers = sink->headers;
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    auto sp = line.find(' ');
    long code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && i < sp + 4; ++i)
      if (line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i] - '0');
    sink->final_status = code >= 200 ? code : 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(std::string(trim_header_part(line.substr(0, colon))),
                          std::string(trim_header_part(line.substr(colon + 1))));
  return size * count;
}

class CurlClient : public HttpClient {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& req) override {
    auto failure = [](std::string m, long status = 0) {
      return std::unexpected<HttpFailure>(HttpFailure{std::move(m), status});
    };
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return failure("Failed to create an HTTP client");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : req.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return failure("Failed to build the request headers");
      list.release();
      list.reset(next);
    }
    // curl waits for "100 Continue" on large bodies otherwise; servers that never send it stall us.
    if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
      list.release();
      list.reset(next);
    } else {
      return failure("Failed to build the request headers");
    }

    HttpResponse res;
    HeaderSink sink{&res.headers};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.max_redirects);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(rc), sink.final_status);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    return res;
  }
};

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  auto r = exchange(request);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (unicode::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::shared_ptr<HttpClient> make_curl_client() { return std::make_shared<CurlClient>(); }

std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {{100, "Continue"},
                                                          {101, "Switching Protocols"},
                                                          {200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {507, "Insufficient Storage"},
                                                          {511, "Network Authentication Required"}};
  for (auto [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", code, phrase);
  return std::to_string(status);
}

}  // namespace corvale::net
