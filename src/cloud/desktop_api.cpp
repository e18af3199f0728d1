/*
 * Posts JSON requests to the desktop service and turns the replies into typed records or error
 * texts. post_desktop_api_body sends one request and returns the raw 2xx body; the header's
 * post_desktop_api then hands that body to the parse_reply overload for the wanted record. The
 * addresses in a ticket are stored unchecked by parse_reply, so a caller must pass the ticket
 * through live_service_address or dictate_address before connecting. Nothing here keeps state
 * between calls, and failures travel back as Result values.
 */
#include "cloud/desktop_api.h"

#include <limits>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "cloud/reply_object.h"
#include "util/spawn.h"
#include "util/unicode.h"

namespace corvale::cloud_dictation {

namespace {

using nlohmann::json;

constexpr size_t kQuotedBodyChars = 180;

Result<std::string> required_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return fail("invalid type for field `{}`: expected a string", key);
  return it->get<std::string>();
}

// An absent key gives 0, but an explicit null or a fraction such as 1.0 is refused. The unsigned
// case comes first because the JSON library also counts unsigned values as integers:
// 9223372036854775808 would otherwise be converted to a negative number.
Result<int64_t> optional_i64(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return int64_t{0};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail("invalid value for field `{}`: beyond the signed 64-bit range", key);
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return fail("invalid type for field `{}`: expected a signed 64-bit integer", key);
}

// Invalid bytes are replaced before counting, so the cut falls between whole code points. 200
// two-byte characters leave pos at 360, and 360 of the 400 bytes are kept; a shorter body is kept
// whole.
std::string quoted_body(std::string_view body) {
  std::string text = unicode::lossy_utf8(body);
  size_t pos = 0;
  for (size_t n = 0; n < kQuotedBodyChars && pos < text.size(); ++n) (void)unicode::next_code_point(text, pos);
  text.resize(pos);
  return text;
}

}  // namespace

// The unnamed pointer is never read; its type alone picks the overload, so callers can pass null.
// The record is filled locally, and the first bad field returns an error instead of a half-filled
// ticket.
Result<LiveTicket> parse_reply(std::string_view body, LiveTicket*) {
  auto j = read_reply_object(body);
  if (!j) return std::unexpected(j.error());
  LiveTicket t;
  for (auto [key, out] : {std::pair{"ticket", &t.ticket}, std::pair{"site", &t.site}, std::pair{"url", &t.url}}) {
    auto v = required_string(*j, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // A time the reply leaves out stays 0, so a reader of the ticket cannot tell it from a 0 that
  // was sent.
  for (auto [key, out] : {std::pair{"issuedAt", &t.issued_at}, std::pair{"leaseExpiresAt", &t.lease_expires_at}}) {
    auto v = optional_i64(*j, key);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  // Absent and null both mean no address. An empty string counts as present and goes on to the
  // check in dictate_address.
  if (auto it = j->find("dictateUrl"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid type for field `dictateUrl`: expected a string or null");
    t.dictate_url = it->get<std::string>();
  }
  return t;
}

Result<SonioxToken> parse_reply(std::string_view body, SonioxToken*) {
  auto j = read_reply_object(body);
  if (!j) return std::unexpected(j.error());
  SonioxToken t;
  for (auto [key, out] : {std::pair{"apiKey", &t.api_key}, std::pair{"wsUrl", &t.ws_url}}) {
    auto v = required_string(*j, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // An absent dictionary is an empty list, while null is refused. The count is tested before
  // reserve, so a reply cannot make it allocate room for more than 50,000 strings.
  if (auto it = j->find("medicalDictionary"); it != j->end()) {
    if (!it->is_array()) return fail("invalid type for field `medicalDictionary`: expected an array of strings");
    if (it->size() > kMaxDictionaryTerms)
      return fail("`medicalDictionary` holds more than {} terms", kMaxDictionaryTerms);
    t.medical_dictionary.reserve(it->size());
    for (const auto& term : *it) {
      if (!term.is_string()) return fail("invalid type for field `medicalDictionary`: expected an array of strings");
      // The limit is in bytes, not characters: 128 two-byte letters make 256 and pass. get_ref
      // measures the term without copying it.
      if (term.get_ref<const std::string&>().size() > kMaxTermBytes)
        return fail("`medicalDictionary` holds a term longer than {} bytes", kMaxTermBytes);
      t.medical_dictionary.push_back(term.get<std::string>());
    }
  }
  return t;
}

Result<PolishResult> parse_reply(std::string_view body, PolishResult*) {
  auto j = read_reply_object(body);
  if (!j) return std::unexpected(j.error());
  PolishResult r;
  auto text = required_string(*j, "text");
  if (!text) return std::unexpected(text.error());
  r.text = std::move(*text);
  auto it = j->find("changed");
  if (it == j->end()) return fail("missing field `changed`");
  if (!it->is_boolean()) return fail("invalid type for field `changed`: expected a boolean");
  r.changed = it->get<bool>();
  return r;
}

// The prefix test is case-sensitive and admits the two WebSocket schemes only; check_address then
// judges the rest, and the address is returned unchanged.
Result<std::string> live_service_address(const LiveTicket& ticket) {
  if (!ticket.url.starts_with("wss://") && !ticket.url.starts_with("ws://"))
    return fail("url must use wss://, not {}", ticket.url);
  if (auto ok = config::check_address("url", ticket.url); !ok) return std::unexpected(ok.error());
  return ticket.url;
}

// There are three outcomes to tell apart: an error for a refused address, a success holding
// nothing when the ticket named none, and a success holding the address.
Result<std::optional<std::string>> dictate_address(const LiveTicket& ticket) {
  if (!ticket.dictate_url) return std::optional<std::string>();
  if (auto ok = config::check_http_address("dictateUrl", *ticket.dictate_url); !ok) return std::unexpected(ok.error());
  return ticket.dictate_url;
}

// The nested braces become a JSON object, not an array, because each inner pair starts with a
// string.
json live_ticket_open(std::string_view session_id, std::string_view language, std::string_view mode) {
  return {{"kind", "open"}, {"sessionId", session_id}, {"language", language}, {"mode", mode}};
}

json live_ticket_renew(std::string_view session_id, std::string_view site) {
  return {{"kind", "renew"}, {"sessionId", session_id}, {"site", site}};
}

std::string http_status_message(std::string_view path, long status, std::string_view body) {
  std::string status_line = net::status_text(status);
  // A status text equal to the bare number means that no phrase is known for the code.
  if (status_line == std::to_string(status)) status_line += " <unknown status code>";
  return fmt::format("{} HTTP {}: {}", path, status_line, quoted_body(body));
}

// api is held by reference across the await, so it must outlive the call; bearer and path are
// copies owned by the coroutine.
boost::asio::awaitable<Result<std::string>> post_desktop_api_body(const DesktopApi& api, std::string bearer,
                                                                  std::string path, const json& body,
                                                                  std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = api.backend_origin + path;
  req.extra_ca_file = api.extra_ca_file;
  req.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  req.connect_timeout = timeout;
  req.timeout = timeout;
  // With no redirect followed, a 3xx answer ends as an HTTP error like any other status outside
  // 2xx.
  req.max_redirects = 0;
  // The exchange blocks, so it runs on the blocking pool; a bare post there would resume this
  // coroutine back on its own executor before the exchange ran.
  auto res = co_await util::await_on(
      api.blocking_pool, [&]() -> boost::asio::awaitable<std::expected<net::HttpResponse, net::HttpFailure>> {
        co_return api.http->exchange(req);
      });
  if (!res) {
    // A failed exchange may still carry a status. 0 means none arrived; a 503 whose body broke off
    // is reported as HTTP 503 with an empty quote; a broken 200 falls through to the invalid json
    // text, although nothing was parsed.
    long status = res.error().status;
    if (status == 0) co_return fail("{} unreachable: {}", path, res.error().message);
    if (status < 200 || status > 299) co_return fail(http_status_message(path, status, ""));
    co_return fail("{} invalid json: {}", path, res.error().message);
  }
  if (res->status < 200 || res->status > 299) co_return fail(http_status_message(path, res->status, res->body));
  co_return std::move(res->body);
}

}  // namespace corvale::cloud_dictation
