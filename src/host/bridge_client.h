#pragma once
// A client of the loopback bridge for tools and tests: plain requests, command calls, sim verbs
// and the event socket.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvale::host {

struct IpcInfo {
  std::string url;  // http://127.0.0.1:<port>
  std::string host;
  uint16_t port = 0;
  std::string token;
  int pid = 0;
};

// Reads the file that --ipc-info writes.
Result<IpcInfo> read_ipc_info(const std::filesystem::path& file);

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct RequestOptions {
  bool with_token = true;
  std::optional<std::string> host = {};  // the Host header; none: the bridge's own
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class BridgeClient {
 public:
  explicit BridgeClient(IpcInfo info) : info_(std::move(info)) {}

  Result<HttpAnswer> request(std::string_view method, std::string_view target, std::string body = {},
                             const RequestOptions& options = {}) const;
  // Outer: the request failed (no connection, refused: "HTTP <status>: <body>"). Inner: the
  // answer, its value or its error text.
  Result<Result<nlohmann::json>> call(std::string_view cmd, const nlohmann::json& args = nullptr,
                                      std::string_view label = "main") const;
  Result<Result<nlohmann::json>> call_sim(std::string_view verb, nlohmann::json body = nlohmann::json::object()) const;
  // Both failures in one.
  Result<nlohmann::json> invoke(std::string_view cmd, const nlohmann::json& args = nullptr,
                                std::string_view label = "main") const;
  Result<nlohmann::json> sim(std::string_view verb, nlohmann::json body = nlohmann::json::object()) const;

  const IpcInfo& info() const { return info_; }

 private:
  IpcInfo info_;
};

// The /events socket of one window label; a reader thread queues what arrives.
class EventStream {
 public:
  static Result<std::unique_ptr<EventStream>> open(const IpcInfo& info, std::string_view label);
  ~EventStream();
  // The next message ({"event", "payload"}), or none after the timeout or once closed.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout);
  bool closed() const;

 private:
  struct Impl;
  explicit EventStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::host
