#pragma once
// The vendor's desktop API as cloud dictation uses it: a live-service ticket, a short-lived
// Soniox key and the polish of a finished text, each one JSON POST with the user's bearer token.
// Owner: the cloud dictation manager holds one DesktopApi and passes it by reference.
// Threads: post_desktop_api is a coroutine for the runtime's io threads; the blocking HTTP
// exchange runs on the blocking pool and is awaited, so no io thread ever waits on the network.
// Errors (path first, exactly):
//   "{path} unreachable: {client error}"   no final status line arrived (connect, TLS, time-out)
//   "{path} HTTP {NNN Phrase}: {body}"     a status outside 2xx; the first 180 characters of the
//                                          body, invalid UTF-8 replaced; an unknown code is
//                                          written "NNN <unknown status code>"
//   "{path} invalid json: {reader error}"  a 2xx reply that is not the record, or broke off
// Replies are read strictly: required keys, duplicate keys refused, 64-bit integers only; a
// soniox-token reply with more than kMaxDictionaryTerms terms, or a term longer than
// kMaxTermBytes, is refused ("{path} invalid json: `medicalDictionary` holds more than {} terms",
// "... a term longer than {} bytes"): no medical dictionary comes near that.
// Addresses a ticket names are used only through live_service_address and dictate_address:
// wss:// (https:// for the upload), or ws:// (http://) to a loopback host, so that clinical audio
// and tickets never travel in clear text off the machine; a refusal reads like the address
// check of the configuration ("url may use ws:// only for a loopback host, not ...").
// The token and the request body never reach a message or a log line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"
#include "util/result.h"
#include "util/spawn.h"

namespace corvale::cloud_dictation {

inline constexpr std::string_view kLiveTicketPath = "/api/desktop/live-ticket";
inline constexpr std::string_view kSonioxTokenPath = "/api/desktop/soniox-token";
inline constexpr std::string_view kPolishPath = "/api/desktop/dictation-polish";
inline constexpr std::chrono::milliseconds kDesktopApiTimeout{10'000};
inline constexpr std::chrono::milliseconds kPolishTimeout{3'200};

// The shared HTTP client of cloud dictation and where it runs.
struct DesktopApi {
  std::shared_ptr<net::HttpClient> http;
  boost::asio::any_io_executor blocking_pool;  // the runtime's blocking pool
  std::string backend_origin;                  // scheme and host, no trailing slash
  std::string extra_ca_file = {};              // the configuration's extra roots; empty: none
};

struct LiveTicket {
  std::string ticket;  // secret: never logged
  std::string site;
  std::string url;
  int64_t issued_at = 0;
  int64_t lease_expires_at = 0;
  std::optional<std::string> dictate_url;
};

inline constexpr size_t kMaxDictionaryTerms = 50'000;
inline constexpr size_t kMaxTermBytes = 256;

struct SonioxToken {
  std::string api_key;  // secret: never logged
  std::string ws_url;
  std::vector<std::string> medical_dictionary;
};

struct PolishResult {
  std::string text;
  bool changed = false;
  bool operator==(const PolishResult&) const = default;
};

// `url`, checked for the live session's WebSocket.
Result<std::string> live_service_address(const LiveTicket& ticket);
// `dictateUrl` when present, checked for the batch upload; none: the upload's default address.
Result<std::optional<std::string>> dictate_address(const LiveTicket& ticket);

// Strict readers of the reply records; the error is the reader's text alone.
Result<LiveTicket> parse_reply(std::string_view body, LiveTicket*);
Result<SonioxToken> parse_reply(std::string_view body, SonioxToken*);
Result<PolishResult> parse_reply(std::string_view body, PolishResult*);

// Live-ticket request bodies.
nlohmann::json live_ticket_open(std::string_view session_id, std::string_view language, std::string_view mode);
nlohmann::json live_ticket_renew(std::string_view session_id, std::string_view site);

// One POST; the 2xx body on success, else one of the messages above (the invalid-json one only
// for a body that broke off).
boost::asio::awaitable<Result<std::string>> post_desktop_api_body(const DesktopApi& api, std::string bearer,
                                                                  std::string path, const nlohmann::json& body,
                                                                  std::chrono::milliseconds timeout);

// Error text of a non-2xx answer (exposed for the batch upload, which quotes bodies the same way).
std::string http_status_message(std::string_view path, long status, std::string_view body);

template <class Record>
boost::asio::awaitable<Result<Record>> post_desktop_api(const DesktopApi& api, std::string bearer, std::string path,
                                                        const nlohmann::json& body, std::chrono::milliseconds timeout) {
  auto raw = co_await post_desktop_api_body(api, std::move(bearer), path, body, timeout);
  if (!raw) co_return std::unexpected(raw.error());
  // A reply can be megabytes of JSON: it is read on the blocking pool, never on an io thread.
  auto record = co_await util::await_on(api.blocking_pool, [&]() -> boost::asio::awaitable<Result<Record>> {
    co_return parse_reply(*raw, static_cast<Record*>(nullptr));
  });
  if (!record) co_return fail("{} invalid json: {}", path, record.error().message);
  co_return record;
}

}  // namespace corvale::cloud_dictation
