#pragma once
// A stand-in for the vendor's web back end in browser sign-in: its sign-in page and its code
// exchange, over loopback HTTP.
//
// HTTP interface (also used by browser tests through build/fake-exchange):
//   GET  /auth/desktop-signin?port=P&state=S&code_challenge=C[&email=E]
//        the user counts as signed in: a fresh one-time code is bound to the challenge and the
//        answer is a 302 to http://127.0.0.1:P/callback?code=<code>&state=<S>
//   POST /api/desktop/auth/exchange {"code", "codeVerifier"}
//        200 {"customToken": ...} when the code is known and unused and the verifier's S256
//        challenge is the one bound to it; 400 {"error": "invalid_grant"} otherwise. A scripted
//        reply replaces this answer.
//   POST /_fake/reply {"status": n, "body": text}  scripts every later exchange (status 0: real)
//   GET  /_fake/exchanges                          the exchange requests received, oldest first
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvale::fakes {

class FakeExchangeServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0: any free port
    std::string custom_token = "fake-custom-token";
  };

  struct Exchange {
    std::string content_type;  // as sent, or empty
    std::string body;
  };

  FakeExchangeServer();
  explicit FakeExchangeServer(Options options);
  ~FakeExchangeServer();
  FakeExchangeServer(const FakeExchangeServer&) = delete;
  FakeExchangeServer& operator=(const FakeExchangeServer&) = delete;

  std::string url() const;                // http://127.0.0.1:<port>
  nlohmann::json config_overlay() const;  // {"backend_origin": url()} for CORVALE_CONFIG

  // Every later exchange answers this status and body (status 0: the real answer again).
  void script_reply(int status, std::string body);
  std::vector<Exchange> exchanges() const;
  // The e-mail hint of the last sign-in page request, if it had one.
  std::optional<std::string> last_email() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
