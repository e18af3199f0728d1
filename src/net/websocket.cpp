/*
 * Connects to a WebSocket server and puts the open stream, plain or TLS, behind one interface.
 * ws_connect splits the address, looks up the host, connects, does the TLS handshake for wss and
 * ends with the WebSocket handshake, all against one deadline. The stream type is a template
 * parameter, so both kinds share the code for reading, writing and closing. Each socket has a
 * strand of its own, and its work runs there whatever thread the caller is on.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>

#include "util/spawn.h"

namespace corvale::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Operations awaited with this hand back their error code in a tuple instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host, port, path;
};

Result<Target> parse(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail("cannot parse the address");
  Target t;
  char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
  // The chain stops at the first failure, so pointers it did not reach stay null, which curl_free
  // accepts below.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    (void)curl_url_get(u, CURLUPART_PORT, &port, 0);
    (void)curl_url_get(u, CURLUPART_PATH, &path, 0);
    (void)curl_url_get(u, CURLUPART_QUERY, &query, 0);
    std::string s = scheme;
    t.tls = s == "wss";
    ok = s == "wss" || s == "ws";
    t.host = host;
    // Brackets belong to the URL syntax, while the resolver takes the bare IPv6 address: "[::1]"
    // becomes "::1".
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = port ? port : (t.tls ? "443" : "80");
    t.path = path ? path : "/";
    if (query) t.path += std::string("?") + query;
  }
  for (char* p : {scheme, host, port, path, query}) curl_free(p);
  curl_url_cleanup(u);
  if (!ok) return fail("not a WebSocket address");
  return t;
}

// Holds one stream and its strand; the public calls run the private coroutines there. It must be
// owned by a shared_ptr, because drop() calls shared_from_this.
template <class Stream>
class Socket final : public WebSocket, public std::enable_shared_from_this<Socket<Stream>> {
 public:
  template <class... Args>
  explicit Socket(asio::any_io_executor strand, Args&&... args)
      : strand_(std::move(strand)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  asio::any_io_executor executor() override { return strand_; }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    co_return co_await on_strand(write(std::move(text), true));
  }
  asio::awaitable<Result<void>> send_binary(std::string bytes) override {
    co_return co_await on_strand(write(std::move(bytes), false));
  }
  asio::awaitable<Result<WsMessage>> read() override { co_return co_await on_strand(read_frame()); }
  asio::awaitable<void> close() override { co_await util::await_on(strand_, close_handshake()); }

  // The close may run after the caller let go of its last reference, so it keeps the socket.
  void drop() override {
    // On the strand the close cannot overlap a step of a read or write; operations still pending
    // then end with an error.
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  // A dispatch to the strand would resume the caller on its own executor; only a coroutine
  // spawned on the strand keeps every step of the stream there, so a read and a write from two
  // threads never touch the stream at once.
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op) {
    co_return co_await util::await_on(strand_, std::move(op));
  }

  // Reads one whole message, however many frames it came in. A close frame and a lost connection
  // are results too, of kind Close and End; other errors make the Result fail.
  asio::awaitable<Result<WsMessage>> read_frame() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
    WsMessage m;
    if (ec == websocket::error::closed) {
      m.kind = WsMessage::Kind::Close;
      const auto& r = ws_.reason();
      if (r.code != websocket::close_code::none) m.close_code = static_cast<uint16_t>(r.code);
      m.close_reason = std::string(r.reason.data(), r.reason.size());
      co_return m;
    }
    // TLS reports a connection cut without its closing alert as stream_truncated; that counts as
    // an ended connection too.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
      m.kind = WsMessage::Kind::End;
      co_return m;
    }
    if (ec) co_return fail(ec.message());
    m.kind = ws_.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  asio::awaitable<void> close_handshake() {
    if (!ws_.is_open()) co_return;
    // handshake() lifted the connect deadline, so the stream operations started from here get a
    // limit of their own.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    auto [ec] = co_await ws_.async_close(websocket::close_reason(), kAwait);
    (void)ec;  // the outcome of the closing handshake does not matter
  }

  // data is taken by value so that the bytes live in this coroutine's frame until async_write,
  // which only refers to them, has finished.
  asio::awaitable<Result<void>> write(std::string data, bool text) {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kAwait);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
  }

  asio::any_io_executor strand_;
  websocket::stream<Stream> ws_;
};

using PlainSocket = Socket<beast::tcp_stream>;
using TlsSocket = Socket<beast::ssl_stream<beast::tcp_stream>>;

using Deadline = std::chrono::steady_clock::time_point;

// A stream whose time limit fires mid-operation does not always report beast::error::timeout
// (the cancelled operation may answer "Operation canceled"), so a failure at or past the
// deadline counts as the time-out it is.
std::unexpected<WsConnectFailure> failure(const beast::error_code& ec, Deadline deadline) {
  bool timed_out = ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline;
  return std::unexpected(WsConnectFailure{timed_out ? "timed out" : ec.message(), timed_out});
}

// Sends the upgrade request over a connected stream. The parameters taken by reference live in
// ws_connect's frame, which waits for this coroutine.
template <class S>
asio::awaitable<std::expected<std::shared_ptr<WebSocket>, WsConnectFailure>> handshake(std::shared_ptr<S> s,
                                                                                       const Target& t,
                                                                                       const WsConnectOptions& o,
                                                                                       Deadline deadline) {
  auto& ws = s->ws();
  ws.set_option(websocket::stream_base::decorator([&o](websocket::request_type& req) {
    if (o.header) req.set(o.header->first, o.header->second);
  }));
  std::string host = t.host + ":" + t.port;
  auto [ec] = co_await ws.async_handshake(host, t.path, kAwait);
  if (ec) co_return failure(ec, deadline);
  // Left in place, the connect deadline would cancel reads and writes later in the session.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return std::shared_ptr<WebSocket>(s);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WebSocket>, WsConnectFailure>> ws_connect(asio::any_io_executor ex,
                                                                                        std::string url,
                                                                                        WsConnectOptions o) {
  auto target = parse(url);
  if (!target) co_return std::unexpected(WsConnectFailure{target.error().message});
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  // The limit covers the lookup too: a resolver has no time-out of its own.
  // One limit for the lookup, the connection and both handshakes.
  const Deadline deadline = std::chrono::steady_clock::now() + o.timeout;
  asio::steady_timer limit(strand, deadline);
  // Cancelling the timer runs this handler too, with an error set, so only a real expiry stops the
  // lookup.
  limit.async_wait([&resolver](beast::error_code e) {
    if (!e) resolver.cancel();
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(target->host, target->port, kAwait);
  limit.cancel();
  if (rec == asio::error::operation_aborted) co_return std::unexpected(WsConnectFailure{"timed out", true});
  if (rec) co_return std::unexpected(WsConnectFailure{rec.message()});

  if (!target->tls) {
    auto s = std::make_shared<PlainSocket>(strand, strand);
    auto& lowest = beast::get_lowest_layer(s->ws());
    // The deadline is a fixed point in time: with a 3000 ms limit and a lookup of 1000 ms, 2000 ms
    // remain for the rest.
    lowest.expires_at(deadline);
    auto [cec, ep] = co_await lowest.async_connect(endpoints, kAwait);
    if (cec) co_return failure(cec, deadline);
    co_return co_await handshake(s, *target, o, deadline);
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (!o.extra_ca_file.empty()) {
    beast::error_code cae;
    ctx->load_verify_file(o.extra_ca_file, cae);
    if (cae) co_return std::unexpected(WsConnectFailure{cae.message()});
  }
  // Set before the stream is built, because a new TLS stream takes its settings from the context
  // at that moment.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto s = std::make_shared<TlsSocket>(strand, strand, *ctx);
  auto& tls = s->ws().next_layer();
  // The chain check alone would accept a valid certificate of another host; this also compares its
  // names with the host asked for.
  tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str()))
    co_return std::unexpected(WsConnectFailure{"cannot set the TLS server name"});
  auto& lowest = beast::get_lowest_layer(s->ws());
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, kAwait);
  if (cec) co_return failure(cec, deadline);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hec) co_return failure(hec, deadline);
  // The context must outlive the stream; keep it with the socket's shared state.
  auto result = co_await handshake(s, *target, o, deadline);
  if (result) {
    auto holder = std::shared_ptr<WebSocket>(*result);
    struct Keep {
      std::shared_ptr<asio::ssl::context> ctx;
      std::shared_ptr<WebSocket> sock;
    };
    // The caller's pointer owns the Keep but points at the socket inside it. ctx is declared first
    // and so is destroyed last, after the Keep has let go of the socket.
    auto keep = std::make_shared<Keep>(Keep{ctx, holder});
    co_return std::shared_ptr<WebSocket>(keep, keep->sock.get());
  }
  co_return result;
}

}  // namespace corvale::net
