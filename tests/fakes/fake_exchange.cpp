#include "fakes/fake_exchange.h"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/sha.h>

#include "util/base64.h"
#include "util/random.h"
#include "util/url.h"

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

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
  int scripted_status = 0;
  std::string scripted_body;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mu);
    if (req.method() == http::verb::get && path == "/auth/desktop-signin") {
      auto question = target.find('?');
      auto q = util::parse_query(question == std::string::npos ? std::string_view{} : std::string_view(target).substr(question + 1));
      if (!q.count("port") || !q.count("state") || !q.count("code_challenge")) {
        res.result(http::status::bad_request);
        res.body() = R"({"error":"missing sign-in parameters"})";
      } else {
        std::string code = util::to_hex(util::secure_random_bytes(16));
        challenges[code] = q["code_challenge"];
        last_email = q.count("email") ? std::optional(q["email"]) : std::nullopt;
        res.result(http::status::found);
        res.set(http::field::location,
                "http://127.0.0.1:" + q["port"] + "/callback?code=" + code + "&state=" + util::percent_encode(q["state"]));
        res.body() = "";
      }
    } else if (req.method() == http::verb::post && path == "/api/desktop/auth/exchange") {
      exchanges.push_back({std::string(req[http::field::content_type]), req.body()});
      if (scripted_status) {
        res.result(static_cast<http::status>(scripted_status));
        res.body() = scripted_body;
      } else {
        json body = json::parse(req.body(), nullptr, false);
        std::string code = body.is_object() ? body.value("code", "") : "";
        std::string verifier = body.is_object() ? body.value("codeVerifier", "") : "";
        auto it = challenges.find(code);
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
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](beast::error_code ec, size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(answer(*req));
      http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }
};

FakeExchangeServer::FakeExchangeServer() : FakeExchangeServer(Options{}) {}

FakeExchangeServer::FakeExchangeServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeExchangeServer::~FakeExchangeServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeExchangeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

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
