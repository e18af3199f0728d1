/*
 * Runs HTTP transfers over libcurl in two ways: exchange gathers a whole answer in memory up to a
 * limit, while stream hands the body on piece by piece until it ends, a callback refuses or the
 * connection falls silent. Both block inside curl_easy_perform, which calls the on_ functions with
 * a sink or state object from the caller's stack. The body and progress functions end a transfer
 * by their return value and note the reason in that object, which is read before libcurl's own
 * code. Each call has its own handle, so no connection carries over to the next.
 */
#include "net/http_client.h"

#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "util/unicode.h"

namespace corvale::net {

namespace {

// A header line arrives with its CRLF, so only its end also sheds line breaks.
std::string_view trim_header_part(std::string_view s) {
  return unicode::ascii_trim_end(unicode::ascii_trim_start(s, " \t"), " \t\r\n");
}

struct BodySink {
  std::string* body;
  size_t limit;
  // Tells exchange that the limit ended the transfer, since libcurl itself reports only a failed
  // write.
  bool exceeded = false;
};

// Answering less than was given makes libcurl end the transfer: nothing past the limit is held.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // Tested before appending, so a chunk that would cross the limit is dropped whole. A body of
  // exactly limit bytes passes.
  if (sink->body->size() + n > sink->limit) {
    sink->exceeded = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

struct HeaderSink {
  Headers* headers;
  // The status of the latest header block, or 0 while that is an interim 1xx one. Failures report
  // it, because HttpResponse::status is filled in only after a complete transfer.
  long final_status = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  Headers* headers = sink->headers;
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    // Drops the headers of the redirect or interim answer, so that only those of the last answer
    // remain.
    headers->clear();
    auto sp = line.find(' ');
    long code = 0;
    // Reads at most three characters after the first space: in "HTTP/1.1 404 Not Found" these are
    // positions 9 to 11, and code grows 4, 40, 404. A line without a space starts at its end and
    // leaves 0.
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && i < sp + 4; ++i)
      if (line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i] - '0');
    sink->final_status = code >= 200 ? code : 0;
  }
  // Splits at the first colon only, so "Date: 10:20:30" keeps "10:20:30" as its value. The blank
  // line that closes a block has no colon and adds nothing.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(std::string(trim_header_part(line.substr(0, colon))),
                          std::string(trim_header_part(line.substr(colon + 1))));
  // Must be the full count, as libcurl takes anything else for a failure and ends the transfer.
  return size * count;
}

// The handle options every exchange shares: where, which protocols, TLS always verified.
void set_transport(CURL* h, const std::string& url, char* errbuf, std::chrono::milliseconds connect_timeout,
                   long max_redirects, curl_slist* headers) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer, and the one to the header list, without copying what they point
  // to. Both must stay alive until the transfer is over.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would not work in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // With 0 redirects allowed, following is switched off, so a 3xx answer comes back as it is. A
  // limit of 0 with following left on would turn it into an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

// Adds the roots of a PEM file to the ones libcurl loaded (CURLOPT_CAINFO would replace them).
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // Any result but CURLE_OK makes libcurl give up the connection, so an unreadable roots file
  // fails the request and is not passed over.
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Result<HeaderList> header_list(const Headers& headers) {
  HeaderList list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    // libcurl reads "Name:" as an order to remove a header, so an empty value is written as
    // "Name;", which sends the header with nothing after the colon.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list untouched and still owned by list, which frees it on
    // return.
    if (!next) return fail("Failed to build the request headers");
    // Appending to a list that is not empty returns the same head. Without the release, reset
    // would free the very list it is about to hold.
    list.release();
    list.reset(next);
  }
  return list;
}

// What the callbacks of one streamed transfer share.
struct StreamState {
  CURL* handle = nullptr;
  const StreamCallbacks* callbacks = nullptr;
  Headers headers;
  bool head_delivered = false;
  // Set when a callback refused to go on. stalled is set by the progress check instead. Both end
  // the transfer with a libcurl error, so stream looks at these flags first.
  bool stopped = false;
  bool stalled = false;
  std::uint64_t body_bytes = 0;
  std::chrono::milliseconds stall_timeout{0};
  curl_off_t seen = 0;
  // Starts with the state object, so the time spent connecting and waiting for the first byte also
  // counts towards the stall timeout.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

  // The head goes out once, at the first body byte or, for an empty body, at the end.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    StreamHead head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl gives -1 for an unknown length, as with a chunked answer. content_length is then
    // left unset.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    // By the first body byte the last header block is complete, so these are the headers of the
    // final answer and not of a redirect.
    head.headers = headers;
    if (callbacks->on_head && !callbacks->on_head(head)) stopped = true;
    return !stopped;
  }
};

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const size_t n = size * count;
  if (!st->deliver_head()) return 0;  // any short count makes libcurl end the transfer
  // Counted before the callback decides, so a chunk it refuses is still included in body_bytes.
  st->body_bytes += n;
  if (st->callbacks->on_chunk && !st->callbacks->on_chunk(std::string_view(data, n))) {
    st->stopped = true;
    return 0;
  }
  return n;
}

// libcurl calls this regularly, also while no data arrives, which is what lets a silent connection
// be noticed. Any return but 0 ends the transfer.
int on_stream_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any change counts as progress, a drop in the counter included.
  if (dlnow != st->seen) {
    st->seen = dlnow;
    st->last_progress = now;
    return 0;
  }
  // A timeout of 0 turns the stall check off.
  if (st->stall_timeout.count() > 0 && now - st->last_progress >= st->stall_timeout) {
    st->stalled = true;
    return 1;
  }
  return 0;
}

// At the first transfer, not when a client is made: clients are made at start-up, and the
// library's set-up (its TLS configuration among it) is then not yet needed.
void global_init() {
  static std::once_flag once;
  // call_once makes other threads wait until the set-up is finished, so none of them creates a
  // handle too early.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlClient : public HttpClient {
 public:
  std::expected<HttpResponse, HttpFailure> exchange(const HttpRequest& req) override {
    auto failure = [](std::string m, long status = 0) {
      return std::unexpected<HttpFailure>(HttpFailure{std::move(m), status});
    };
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return failure("Failed to create an HTTP client");
    auto list = header_list(req.headers);
    if (!list) return failure(list.error().message);
    // curl waits for "100 Continue" on large bodies otherwise; servers that never send it stall us.
    // "Name:" with no value removes a header libcurl would add.
    std::vector<const char*> removed{"Expect:"};
    // libcurl labels a body given through POSTFIELDS as a web form. Unless the caller asks for
    // that default or names a type, the header is left out.
    if (!req.default_content_type && !find_header(req.headers, "content-type")) removed.push_back("Content-Type:");
    for (const char* line : removed) {
      if (curl_slist* next = curl_slist_append(list->get(), line)) {
        (void)list->release();  // owned by `next` from here on
        list->reset(next);
      } else {
        return failure("Failed to build the request headers");
      }
    }

    HttpResponse res;
    HeaderSink sink{&res.headers};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    set_transport(h, req.url, errbuf, req.connect_timeout, req.max_redirects, list->get());
    // Covers the whole exchange from connecting to the last byte, redirects included, unlike the
    // connect timeout set above.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (!req.extra_ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &req.extra_ca_file);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    BodySink body_sink{&res.body, req.max_response_bytes};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_sink);
    // Refuses early when the server announces a length over the limit. on_body catches the answers
    // that announce none.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Needed for HEAD: libcurl would otherwise wait for a body that the server does not send.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // A shared body takes precedence over the request's own when both are set.
      const std::string& body = req.shared_body ? *req.shared_body : req.body;
      // POST, PUT and PATCH announce a length even when empty. Other methods, such as DELETE,
      // carry a body only if one was given.
      if (!body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // The bytes are not copied, so the request must stay unchanged until the transfer ends.
        // The explicit size lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }

    CURLcode rc = curl_easy_perform(h);
    // Comes before the general check, because a limit hit in on_body would otherwise be reported
    // as a plain write error.
    if (body_sink.exceeded || rc == CURLE_FILESIZE_EXCEEDED)
      return failure(fmt::format("The answer is larger than {} bytes", req.max_response_bytes), sink.final_status);
    // The buffer holds the more detailed message when libcurl wrote one. It was zeroed at the
    // start, so an empty one falls back to the generic text.
    if (rc != CURLE_OK) return failure(errbuf[0] ? errbuf : curl_easy_strerror(rc), sink.final_status);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    return res;
  }

  // Blocks until the transfer ends and calls the callbacks on the calling thread, on_head first
  // and then on_chunk for each piece. A refusal by a callback is a normal result with stopped set,
  // while a stall or a transfer error is a failure.
  Result<StreamEnd> stream(const StreamRequest& req, const StreamCallbacks& callbacks) override {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("Failed to create an HTTP client");
    auto list = header_list(req.headers);
    if (!list) return std::unexpected(list.error());

    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    StreamState st;
    st.handle = h;
    st.callbacks = &callbacks;
    st.stall_timeout = req.stall_timeout;
    set_transport(h, req.url, errbuf, req.connect_timeout, req.max_redirects, list->get());
    // A file asked for over TLS is never handed over in the clear by a redirect.
    if (req.https_redirects_only || req.url.starts_with("https://"))
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A model file takes as long as it takes; only a silent connection ends it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    HeaderSink head_sink{&st.headers};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head_sink);
    // The progress callback is off by default, and without this line the stall check would not
    // run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);

    CURLcode rc = curl_easy_perform(h);
    // Does nothing if the body already brought the head out. A transfer that fails before its
    // first body byte delivers no head at all.
    if (rc == CURLE_OK) (void)st.deliver_head();  // an empty body: the head still goes out
    if (st.stopped) return StreamEnd{.stopped = true, .body_bytes = st.body_bytes};
    if (st.stalled) {
      const auto secs = std::chrono::duration<double>(req.stall_timeout).count();
      return fail("No data received for {:g} seconds", secs);
    }
    // The message goes in as an argument, so braces in it are not read as format fields.
    if (rc != CURLE_OK) return fail("{}", errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return StreamEnd{.stopped = false, .body_bytes = st.body_bytes};
  }
};

}  // namespace

// Keeps only the message of a failure. Callers that need the status seen before it use exchange.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  auto r = exchange(request);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (unicode::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> StreamHead::header(std::string_view name) const { return find_header(headers, name); }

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
                                                          {305, "Use Proxy"},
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
                                                          {425, "Too Early"},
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
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  // 404 gives "404 Not Found". A code outside the table, such as 299, gives just "299".
  for (auto [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", code, phrase);
  return std::to_string(status);
}

}  // namespace corvale::net
