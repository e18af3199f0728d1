/*
 * Carries a fake WebSocket connection from the raw socket through its upgrade request to its end.
 * A serving coroutine first awaits read_ws_upgrade, then either refuses the result or accepts it
 * as a WsStream for the send, close and drop functions. Those three report through the SocketLog
 * callback, while network errors come back as values.
 */
#include "fakes/fake_ws.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
// Makes co_await yield the error code in a tuple instead of throwing, so a client that disconnects
// doesn't end the coroutine with an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<std::optional<WsUpgrade>> read_ws_upgrade(tcp::socket socket, const std::optional<Fault>& fault) {
  beast::error_code ignored;
  if (fault && fault->kind == Fault::Kind::Refuse) {
    // Lingering for zero seconds makes close() send a reset rather than an orderly end.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    co_return std::nullopt;
  }
  std::optional<WsUpgrade> up(WsUpgrade{beast::tcp_stream(std::move(socket)), {}, {}, json::array()});
  up->stream.expires_after(std::chrono::seconds(30));
  auto [ec, n] = co_await http::async_read(up->stream, up->buffer, up->req, kAwait);
  if (ec) co_return std::nullopt;
  // Otherwise the 30 s limit would carry over to later operations on this stream.
  up->stream.expires_never();
  // Pairs rather than an object keep repeated headers and their order.
  for (const auto& f : up->req) up->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  co_return up;
}

asio::awaitable<void> refuse_ws_upgrade(WsUpgrade& up, int status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), up.req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(up.stream, res, kAwait);
  (void)ec;  // the client's handshake fails either way
  beast::error_code ignored;
  up.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void drop_ws(WsStream& ws, const SocketLog& log) {
  beast::error_code ignored;
  // Works on the TCP socket beneath the WebSocket layer, which is why no close frame goes out.
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
  log([](json& e) { e["close"] = {{"by", "fake"}, {"frame", false}}; });
}

asio::awaitable<bool> send_ws_text(WsStream& ws, const SocketLog& log, std::string text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), kAwait);
  // Logged even when the write failed; the result tells the caller which it was.
  log([&](json& e) { e["fake_texts"].push_back(text); });
  co_return !ec;
}

asio::awaitable<void> close_ws(WsStream& ws, const SocketLog& log, uint16_t code, std::string reason) {
  // Logged before the close, which waits for the client's answer and may fail.
  log([&](json& e) { e["close"] = {{"by", "fake"}, {"frame", true}, {"code", code}, {"reason", reason}}; });
  auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAwait);
  (void)ec;
}

}  // namespace corvale::fakes
