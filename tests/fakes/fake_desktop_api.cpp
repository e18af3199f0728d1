/*
 * Answers the desktop API's requests over HTTP, one request per connection. Impl::serve reads a
 * request, hands /_fake/ paths to the control, and otherwise logs it and takes the next scripted
 * fault. The fault either ends the exchange in its own way or, for a delay, lets it go on to
 * Impl::answer. That method works out status and JSON from the path, token and body without
 * touching the socket or the log, so the public answer can use it on a request built in memory.
 * Tickets, keys and options come from the shared CloudState.
 */
#include "fakes/fake_desktop_api.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/unicode.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Makes each co_await return its error code in a tuple instead of throwing, so a client that
// disconnects ends the coroutine quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Answer {
  int status = 200;
  json body;
};

// The double braces make {"error": text}; with one pair fewer the JSON would be the array
// ["error", text].
Answer error(int status, const char* text) { return {status, {{"error", text}}}; }

// True when each key is present and holds a text; an empty text passes.
bool strings(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!j.contains(k) || !j.at(k).is_string()) return false;
  return true;
}

// Compares without throwing on a value of another type (json::value would).
bool is(const json& j, const char* key, const char* want) {
  auto it = j.find(key);
  return it != j.end() && *it == want;
}

// Upper-cases the first ASCII letter, wherever it stands, and closes the text with a full stop:
// "12 mg given" becomes "12 Mg given.".
std::string sentence(std::string text) {
  for (char& c : text) {
    if (unicode::is_ascii_letter(c)) {
      if (unicode::is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  }
  std::string_view trimmed = unicode::unicode_trim_end(text);
  // Inserting at the trimmed length puts the stop before any trailing space, so "ok " becomes "Ok.
  // ". An empty text becomes ".".
  if (trimmed.empty() || std::string_view(".?!").find(trimmed.back()) == std::string_view::npos)
    text.insert(trimmed.size(), ".");
  return text;
}

// A list of pairs, not an object, keeps repeated headers and their order.
json headers_of(const http::request<http::string_body>& req) {
  json h = json::array();
  for (const auto& f : req) h.push_back({std::string(f.name_string()), std::string(f.value())});
  return h;
}

}  // namespace

// listener is declared after deps and so destroyed before it, which keeps deps alive for as long
// as the listener that serves with them.
struct FakeDesktopApi::Impl {
  Deps deps;
  std::unique_ptr<Listener> listener;

  explicit Impl(Deps d) : deps(std::move(d)) {}

  // A service that has not joined shows up differently in the two addresses: "url" becomes an
  // empty text, "dictateUrl" becomes null.
  Answer ticket_reply(const IssuedTicket& t) {
    auto live = deps.url_of("live");
    auto dictate = deps.url_of("dictate");
    return {200,
            {{"ticket", t.ticket},
             {"site", t.site},
             {"url", live.value_or("")},
             {"issuedAt", t.issued_at_ms},
             {"leaseExpiresAt", t.lease_expires_at_ms},
             {"dictateUrl", dictate ? json(*dictate) : json(nullptr)}}};
  }

  Answer answer(const http::request<http::string_body>& req, const std::string& path) {
    auto auth = req[http::field::authorization];
    // "Bearer " is 7 characters long, so size 7 means an empty token. Any other token is accepted.
    if (!auth.starts_with("Bearer ") || auth.size() == 7) return error(401, "unauthorized");
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception, and the object test below turns that into a 400.
    json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object()) return error(400, "bad request");
    if (path == "/api/desktop/live-ticket") {
      // An "open" or "renew" that lacks one of its keys fails both conditions and falls through to
      // the 400 below. Extra keys are ignored.
      if (is(body, "kind", "open") && strings(body, {"sessionId", "language", "mode"}))
        return ticket_reply(deps.state.open_session(body["sessionId"]));
      if (is(body, "kind", "renew") && strings(body, {"sessionId", "site"})) {
        auto [renewal, ticket] = deps.state.renew_session(body["sessionId"], body["site"]);
        if (renewal == CloudState::Renewal::UnknownSession) return error(404, "unknown session");
        if (renewal == CloudState::Renewal::OtherSite) return error(409, "wrong site");
        return ticket_reply(ticket);
      }
      return error(400, "bad request");
    }
    if (path == "/api/desktop/soniox-token") {
      // Stricter than the other paths: any key at all is refused.
      if (!body.empty()) return error(400, "bad request");
      auto soniox = deps.url_of("soniox");
      return {200,
              {{"apiKey", deps.state.issue_soniox_key()},
               {"wsUrl", soniox.value_or("")},
               {"medicalDictionary", deps.state.options().medical_dictionary}}};
    }
    if (path == "/api/desktop/dictation-polish") {
      // Stays true only if the value is a list and each entry is a text; an empty list passes. The
      // words are checked but do not affect the reply.
      bool words = body.contains("medicalDictionary") && body["medicalDictionary"].is_array();
      if (words)
        for (const auto& w : body["medicalDictionary"]) words = words && w.is_string();
      bool mode = is(body, "mode", "live") || is(body, "mode", "paste");
      if (!strings(body, {"text", "language"}) || !words || !mode) return error(400, "bad request");
      std::string text = body["text"];
      if (deps.state.options().polish == "sentence") return {200, {{"text", sentence(text)}, {"changed", true}}};
      return {200, {{"text", text}, {"changed", false}}};
    }
    return error(404, "not found");
  }

  // body is taken by value so that the coroutine frame owns it while the write is pending.
  static asio::awaitable<void> write(beast::tcp_stream& stream, unsigned version, int status, std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    // Must come after the body is set, because it derives Content-Length from it.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, kAwait);
    (void)ec;  // a client that went away does not mind
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kAwait);
    if (ec) co_return;
    // The 30 seconds cover only the reading of the request. Left running, the deadline would also
    // cut off the write after a long scripted delay.
    stream.expires_never();
    std::string target(req.target());
    // Drops the query: "/a?x=1" gives "/a". Without a "?" find returns npos and substr keeps the
    // whole target.
    std::string path = target.substr(0, target.find('?'));
    // Comes before the log and the fault queue, so a control request neither appears in the log
    // nor uses up a fault.
    if (path.starts_with("/_fake/")) {
      auto [status, answer] = deps.control(std::string(req.method_string()), path, req.body());
      co_await write(stream, req.version(), status, answer.dump());
      co_return;
    }

    json entry = {{"service", "desktop_api"},
                  {"method", std::string(req.method_string())},
                  {"path", path},
                  {"headers", headers_of(req)},
                  {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()}};
    log_body(entry, std::string(req[http::field::content_type]), req.body());
    auto fault = deps.state.next_fault("desktop_api");
    entry["fault"] = fault ? fault->source : json(nullptr);
    // Stays null when no answer is sent, as with Refuse and Drop.
    entry["status"] = nullptr;
    size_t index = deps.state.add_request(std::move(entry));
    // Called before the reply is written, so the log already holds the status when the client sees
    // the answer.
    auto answered = [&](int status) { deps.state.edit_request(index, [&](json& e) { e["status"] = status; }); };

    if (fault) {
      beast::error_code ignored;
      switch (fault->kind) {
        case Fault::Kind::Refuse:
          // Lingering for zero seconds makes close send a reset instead of an orderly end of
          // stream.
          stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
          stream.socket().close(ignored);
          co_return;
        case Fault::Kind::Drop:
          // An orderly close, unlike Refuse: the client sees the stream end without a response.
          stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
          stream.socket().close(ignored);
          co_return;
        case Fault::Kind::Status:
          answered(fault->status);
          co_await write(stream, req.version(), fault->status, fault->body);
          co_return;
        case Fault::Kind::Raw:
          answered(200);
          // front() needs at least one text; check_fault admits only a list of exactly one.
          co_await write(stream, req.version(), 200, fault->raw.front());
          co_return;
        case Fault::Kind::Invalid:
          answered(200);
          co_await write(stream, req.version(), 200, R"({"invalid":true})");
          co_return;
        case Fault::Kind::NeverFinish: {
          // A head and the start of a body, then nothing until the client gives up.
          answered(200);
          // Announces 64 bytes but sends only "{", so the client goes on waiting for the other 63.
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{";
          auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(head), kAwait);
          if (wec) co_return;
          char sink[256];
          for (;;) {
            // Reads only to notice the client closing; whatever arrives is discarded.
            auto [rec, rn] = co_await stream.socket().async_read_some(asio::buffer(sink), kAwait);
            if (rec) co_return;
          }
        }
        case Fault::Kind::Delay: {
          asio::steady_timer timer(stream.get_executor(), fault->delay);
          auto [tec] = co_await timer.async_wait(kAwait);
          if (tec) co_return;
          // Leaves the switch for the normal answer below, so a ticket is issued after the delay
          // and its lease starts then.
          break;
        }
        default: break;  // refused when scripted
      }
    }
    Answer a = answer(req, path);
    answered(a.status);
    co_await write(stream, req.version(), a.status, a.body.dump());
  }
};

FakeDesktopApi::FakeDesktopApi(Deps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {
  // Created after Impl because the handler captures its address, which stays the same for as long
  // as impl_ owns it.
  impl_->listener = std::make_unique<Listener>(
      impl_->deps.io, [impl = impl_.get()](tcp::socket s) { return impl->serve(std::move(s)); });
}

FakeDesktopApi::~FakeDesktopApi() = default;

std::pair<int, json> FakeDesktopApi::answer(const std::string& path, const std::string& authorization,
                                            const std::string& body) {
  // 11 is Beast's form of HTTP/1.1. An empty authorization leaves the header out and so gets the
  // 401.
  http::request<http::string_body> req{http::verb::post, path, 11};
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = body;
  Answer a = impl_->answer(req, path);
  return {a.status, std::move(a.body)};
}

std::string FakeDesktopApi::url() const { return "http://127.0.0.1:" + std::to_string(impl_->listener->port()); }

// Fails for up and down alike: with this port closed, no HTTP request could reach the control to
// reopen it.
Result<void> FakeDesktopApi::set_up(bool) {
  return fail("the desktop API's port carries the control and stays up; script \"refuse\" faults instead");
}

// Kinds that serve has no case for are refused here, because its default branch would answer as if
// no fault had been set.
Result<void> FakeDesktopApi::check_fault(const Fault& fault) const {
  switch (fault.kind) {
    case Fault::Kind::Error:
    case Fault::Kind::SlowUpgrade:
    case Fault::Kind::NoReady:
    case Fault::Kind::IgnoreStop:
    case Fault::Kind::Close: return fail("fault {} is for sockets, not the desktop API", fault.source.dump());
    case Fault::Kind::Raw:
      if (fault.raw.size() != 1) return fail("fault {}: the desktop API answers one body", fault.source.dump());
      return {};
    default: return {};
  }
}

}  // namespace corvale::fakes
