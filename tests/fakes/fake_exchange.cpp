/*
 * Plays a backend's desktop sign-in: a browser request is redirected to a loopback port with a
 * fresh code, and the app then trades that code and its verifier for a custom token. The
 * challenges map ties the two steps together, filled by the first and used up by the second. Tests
 * can force the reply to the trade and read the recorded requests, through the methods here or
 * over the /_fake/ paths. Requests and test calls share this state under mu.
 */
#include "fakes/fake_exchange.h"

#include <map>
#include <mutex>

#include <openssl/sha.h>

#include "fakes/loopback_http.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/url.h"

namespace corvale::fakes {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// The PKCE S256 transform: the base64url text of the verifier's SHA-256, to be compared with the
// challenge sent at sign-in.
std::string s256(const std::string& verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return util::base64url_encode(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace

struct FakeExchangeServer::Impl {
  Options options;
  mutable std::mutex mu;
  std::map<std::string, std::string> challenges;  // unused code -> challenge
  std::vector<Exchange> exchanges;
  std::optional<std::string> last_email;
  // Zero means no script. Any other status answers every exchange until it is changed, not just
  // the next one.
  int scripted_status = 0;
  std::string scripted_body;

  std::unique_ptr<LoopbackHttpServer> server;

  HttpResponse answer(const HttpRequest& req) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu);
    if (req.method() == http::verb::get && path == "/auth/desktop-signin") {
      auto question = target.find('?');
      auto q = util::parse_query(question == std::string::npos ? std::string_view{}
                                                               : std::string_view(target).substr(question + 1));
      if (!q.count("port") || !q.count("state") || !q.count("code_challenge")) {
        res.result(http::status::bad_request);
        res.body() = R"({"error":"missing sign-in parameters"})";
      } else {
        std::string code = util::to_hex(util::secure_random_bytes(16));
        challenges[code] = q["code_challenge"];
        // A sign-in without an email clears the one kept from an earlier sign-in.
        last_email = q.count("email") ? std::optional(q["email"]) : std::nullopt;
        res.result(http::status::found);
        // The state is encoded so that a character such as & in it cannot start another parameter;
        // the code is 32 hex digits and needs no encoding.
        res.set(http::field::location, "http://127.0.0.1:" + q["port"] + "/callback?code=" + code +
                                           "&state=" + util::percent_encode(q["state"]));
        res.body() = "";
      }
    } else if (req.method() == http::verb::post && path == "/api/desktop/auth/exchange") {
      // Recorded before anything is checked, so scripted and refused exchanges are listed too.
      exchanges.push_back({std::string(req[http::field::content_type]), req.body()});
      if (scripted_status) {
        res.result(static_cast<http::status>(scripted_status));
        res.body() = scripted_body;
      } else {
        json body = json::parse(req.body(), nullptr, false);
        std::string code = body.is_object() ? body.value("code", "") : "";
        std::string verifier = body.is_object() ? body.value("codeVerifier", "") : "";
        auto it = challenges.find(code);
        // An unknown code and a wrong verifier get the same error. A wrong verifier leaves the
        // code in the map, so a later try with the right one still works.
        if (it == challenges.end() || s256(verifier) != it->second) {
          res.result(http::status::bad_request);
          res.body() = R"({"error":"invalid_grant"})";
        } else {
          challenges.erase(it);  // one use only
          res.body() = json{{"customToken", options.custom_token}}.dump();
        }
      }
    } else if (req.method() == http::verb::post && path == "/_fake/reply") {
      json body = json::parse(req.body(), nullptr, false);
      // Status 0, or a body that is not an object, brings back the real check.
      scripted_status = body.is_object() ? body.value("status", 0) : 0;
      scripted_body = body.is_object() ? body.value("body", "") : "";
      res.body() = "null";
    } else if (req.method() == http::verb::get && path == "/_fake/exchanges") {
      json list = json::array();
      for (const auto& e : exchanges) list.push_back({{"content_type", e.content_type}, {"body", e.body}});
      res.body() = list.dump();
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error":"not found"})";
    }
    return res;
  }
};

FakeExchangeServer::FakeExchangeServer() : FakeExchangeServer(Options{}) {}

FakeExchangeServer::FakeExchangeServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Created last, because its callback may use impl_ and the options as soon as requests come in.
  impl_->server = std::make_unique<LoopbackHttpServer>(impl_->options.port,
                                                       [this](const HttpRequest& req) { return impl_->answer(req); });
}

// The server goes first, while its callback can still reach the rest of Impl through impl_.
FakeExchangeServer::~FakeExchangeServer() { impl_->server.reset(); }

std::string FakeExchangeServer::url() const { return impl_->server->url(); }

json FakeExchangeServer::config_overlay() const { return {{"backend_origin", url()}}; }

void FakeExchangeServer::script_reply(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted_status = status;
  impl_->scripted_body = std::move(body);
}

std::vector<FakeExchangeServer::Exchange> FakeExchangeServer::exchanges() const {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}

std::optional<std::string> FakeExchangeServer::last_email() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_email;
}

}  // namespace corvale::fakes
