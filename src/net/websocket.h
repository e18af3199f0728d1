#pragma once
// A WebSocket client (ws:// and wss://) for the cloud dictation roads. TLS peers and host names
// are verified against the system roots (and config's extra CA file when given), SNI is set; no
// redirect is followed. Threads: every call is a coroutine; the socket lives on its own strand, and
// one read may run beside one write (the reader and the writer of a session).
// Errors: the client's own texts; connect tells a time-out apart.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace corvale::net {

struct WsMessage {
  enum class Kind { Text, Binary, Close, End };  // End: the connection ended without a close frame
  Kind kind = Kind::End;
  std::string data;
  std::optional<uint16_t> close_code;
  std::string close_reason;
};

struct WsConnectFailure {
  std::string message;
  bool timed_out = false;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual boost::asio::any_io_executor executor() = 0;  // the socket's strand
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<Result<void>> send_binary(std::string bytes) = 0;
  // The next data or close frame; pings and pongs are answered and skipped.
  virtual boost::asio::awaitable<Result<WsMessage>> read() = 0;
  // Starts the closing handshake without a code; its outcome is ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // Drops the connection without a handshake.
  virtual void drop() = 0;
};

struct WsConnectOptions {
  std::optional<std::pair<std::string, std::string>> header;  // one extra handshake header
  std::chrono::milliseconds timeout{3'000};                   // resolve, connect and handshakes
  std::string extra_ca_file;                                  // PEM roots beside the system's
};

boost::asio::awaitable<std::expected<std::shared_ptr<WebSocket>, WsConnectFailure>> ws_connect(
    boost::asio::any_io_executor ex, std::string url, WsConnectOptions options);

}  // namespace corvale::net
