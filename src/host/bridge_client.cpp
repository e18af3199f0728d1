/*
 * Talks to the bridge over blocking sockets: one-off HTTP requests on one side, a long-lived event
 * socket on the other, both aimed by the IpcInfo that read_ipc_info takes from a file. Each
 * request opens its own connection. Command and sim calls pass through request and then
 * read_answer, which keeps a failed exchange apart from an error the bridge answered. An event
 * stream hands its socket to a reader thread after the handshake; next and closed share only the
 * queue and the closed flag with it, under one mutex.
 */
#include "host/bridge_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/fs.h"
#include "util/unicode.h"

namespace corvale::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr size_t kBodyLimit = 64 * 1024 * 1024;

// The host must be a numeric address: make_address resolves no names, so "localhost" ends as a bad
// bridge address.
Result<> connect_socket(asio::io_context& io, tcp::socket& socket, const IpcInfo& info) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(info.host, ec), info.port);
  if (ec) return fail("Bad bridge address {}: {}", info.host, ec.message());
  socket.connect(ep, ec);
  if (ec) return fail("Cannot connect to {}: {}", info.url, ec.message());
  // Set after the connect, because connect is what opens the socket and gives it a handle.
  timeval tv{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  (void)io;
  return {};
}

}  // namespace

Result<IpcInfo> read_ipc_info(const std::filesystem::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::unexpected(text.error());
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("url") || !j["url"].is_string() || !j.contains("token") ||
      !j["token"].is_string())
    return fail("{} is not an IPC information file", file.string());
  IpcInfo info;
  info.url = j["url"].get<std::string>();
  info.token = j["token"].get<std::string>();
  if (j.contains("pid") && j["pid"].is_number_integer()) info.pid = j["pid"].get<int>();
  std::string_view rest(info.url);
  if (!rest.starts_with("http://")) return fail("Unexpected bridge address {}", info.url);
  rest.remove_prefix(7);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fail("Unexpected bridge address {}", info.url);
  info.host = std::string(rest.substr(0, colon));
  try {
    // stoi throws on an empty or non-numeric port; the catch turns that into the same error as a
    // missing colon.
    info.port = static_cast<uint16_t>(std::stoi(std::string(rest.substr(colon + 1))));
  } catch (const std::exception&) {
    return fail("Unexpected bridge address {}", info.url);
  }
  return info;
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (unicode::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

Result<HttpAnswer> BridgeClient::request(std::string_view method, std::string_view target, std::string body,
                                         const RequestOptions& options) const {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    if (auto r = connect_socket(io, socket, info_); !r) return std::unexpected(r.error());
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, options.host.value_or(fmt::format("{}:{}", info_.host, info_.port)));
    if (options.with_token) req.set(http::field::authorization, "Bearer " + info_.token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // set replaces a field of the same name, so the caller's headers win over the Host,
    // Authorization and Content-Type chosen above. The Connection and Content-Length fields are
    // settled after this loop.
    for (const auto& [k, v] : options.headers) req.set(k, v);
    req.body() = std::move(body);
    req.keep_alive(false);
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read_header(socket, buffer, parser);
    // The declared length is checked before it sizes the string below, so an oversized claim
    // allocates nothing. An answer without a Content-Length takes the last branch, where the
    // parser applies the limit.
    if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
      throw std::length_error("body limit exceeded");
    } else if (length && *length > buffer.size()) {
      // A long body is read straight into its place, as much per call as the socket holds: the
      // parser's own reads of 64 KB cost a system call each, tens of milliseconds for a list of
      // megabytes.
      std::string body(*length, '\0');
      // Reading the header may already have pulled in the start of the body; those bytes come
      // first.
      const size_t have = asio::buffer_copy(asio::buffer(body), buffer.data());
      buffer.consume(have);
      const size_t rest = body.size() - have;
      // The lambda answers how many bytes the next read may take, and 0 ends the loop. With rest
      // at 997000 and 500000 read so far, it allows 497000 more. An error also ends it, and this
      // overload then throws into the catch below.
      asio::read(socket, asio::buffer(body.data() + have, rest),
                 [rest](const boost::system::error_code& ec, size_t n) -> size_t { return ec ? 0 : rest - n; });
      parser.get().body() = std::move(body);
      parser.get().prepare_payload();
    } else {
      http::read(socket, buffer, parser);
    }
    auto res = parser.release();
    HttpAnswer out;
    out.status = static_cast<int>(res.result_int());
    out.body = std::move(res.body());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    boost::system::error_code ec;
    // The answer is already complete, so an error here, such as a peer that closed first, is
    // ignored.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return out;
  } catch (const std::exception& e) {
    return fail("Request to {} failed: {}", info_.url, e.what());
  }
}

namespace {
// The outer result fails when there is no usable answer: no exchange, a status other than 200, or
// a body with neither "ok" nor a string "err". {"ok":null} is a success holding null, while
// {"err":"x"} is an outer success around an inner error.
Result<Result<json>> read_answer(const Result<HttpAnswer>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return fail("HTTP {}: {}", r->status, r->body);
  auto j = json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("Unexpected answer: {}", r->body);
  if (auto ok = j.find("ok"); ok != j.end()) return Result<json>(std::move(*ok));
  // Result<json> is spelled out so that the error lands in the inner result; a bare fail would
  // make it an outer one.
  if (auto err = j.find("err"); err != j.end() && err->is_string()) return Result<json>(fail(err->get<std::string>()));
  return fail("Unexpected answer: {}", r->body);
}

Result<json> flatten(Result<Result<json>> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}
}  // namespace

Result<Result<json>> BridgeClient::call(std::string_view cmd, const json& args, std::string_view label) const {
  json body{{"cmd", cmd}, {"args", args}, {"label", label}};
  return read_answer(request("POST", "/ipc", body.dump()));
}

Result<Result<json>> BridgeClient::call_sim(std::string_view verb, json body) const {
  // Indexing an array or a plain value by key would throw, so those are refused as an ordinary
  // error. A "verb" already in the body is overwritten.
  if (!body.is_object()) return fail("A sim request is a JSON object");
  body["verb"] = verb;
  return read_answer(request("POST", "/sim", body.dump()));
}

Result<json> BridgeClient::invoke(std::string_view cmd, const json& args, std::string_view label) const {
  return flatten(call(cmd, args, label));
}

Result<json> BridgeClient::sim(std::string_view verb, json body) const {
  return flatten(call_sim(verb, std::move(body)));
}

struct EventStream::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<json> messages;
  bool closed = false;

  // Shutting the socket down ends the read the reader is blocked in. The join must finish before
  // the members go, since the thread uses them and destroying a joinable thread terminates the
  // process.
  ~Impl() {
    ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
  }

  // Runs on the reader thread until a read fails, an orderly close included. The lock is taken
  // only after the blocking read and the parse, so callers of next are not held up by the network.
  void run() {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) break;
      auto j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      std::lock_guard l(mu);
      messages.push_back(std::move(j));
      cv.notify_all();
    }
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
};

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::~EventStream() = default;

Result<std::unique_ptr<EventStream>> EventStream::open(const IpcInfo& info, std::string_view label) {
  auto impl = std::make_unique<Impl>();
  if (auto r = connect_socket(impl->io, impl->ws.next_layer(), info); !r) return std::unexpected(r.error());
  // The reader blocks until something arrives; only the connect and handshake are timed.
  try {
    std::string target = fmt::format("/events?label={}&token={}", label, info.token);
    impl->ws.handshake(fmt::format("{}:{}", info.host, info.port), target);
  } catch (const std::exception& e) {
    return fail("Cannot open the event socket: {}", e.what());
  }
  timeval none{0, 0};
  ::setsockopt(impl->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  // The thread keeps a plain pointer: the Impl stays at its address when the unique_ptr moves, and
  // its destructor joins the thread.
  auto* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<EventStream>(new EventStream(std::move(impl)));
}

// Messages queued before the close are still handed out after it. An empty result means either a
// timeout or the end of the stream; closed() tells which.
std::optional<json> EventStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  if (impl_->messages.empty()) return std::nullopt;
  auto j = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return j;
}

bool EventStream::closed() const {
  std::lock_guard l(impl_->mu);
  // True only once the queue is drained too, so a loop that runs until closed() loses no message.
  return impl_->closed && impl_->messages.empty();
}

}  // namespace corvale::host
