#pragma once
// What the fake WebSocket services (live, Soniox) share of a connection: a Refuse fault acted out
// as a reset before a byte is read, the upgrade request read whole with its headers, a refused
// upgrade (a status and a JSON body, then the end), and the sends, closes and drops of the
// accepted socket, each written to the socket's log entry. Threads: the serving coroutine's.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud_state.h"

namespace corvale::fakes {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
// Edits the connection's entry in the fake's log of sockets.
using SocketLog = std::function<void(const std::function<void(nlohmann::json&)>&)>;

struct WsUpgrade {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> req;
  nlohmann::json headers;  // [[name, value], ...] in the order sent
};

// None when the fault refused the connection or no whole request came within 30 s.
boost::asio::awaitable<std::optional<WsUpgrade>> read_ws_upgrade(boost::asio::ip::tcp::socket socket,
                                                                 const std::optional<Fault>& fault);
boost::asio::awaitable<void> refuse_ws_upgrade(WsUpgrade& up, int status, std::string body);

// Ends the accepted socket without a close frame.
void drop_ws(WsStream& ws, const SocketLog& log);
boost::asio::awaitable<bool> send_ws_text(WsStream& ws, const SocketLog& log, std::string text);
// The client may drop the connection instead of answering.
boost::asio::awaitable<void> close_ws(WsStream& ws, const SocketLog& log, uint16_t code, std::string reason);

}  // namespace corvale::fakes
