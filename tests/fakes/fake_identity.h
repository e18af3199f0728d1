#pragma once
// A stand-in for the identity provider: RSA keys with self-signed certificates made at start, the
// certificate map served over loopback HTTP, and tokens minted with any header and claims.
//
// HTTP interface (also used by browser tests through build/fake-identity):
//   GET  /certs  the JSON map key id -> PEM certificate of the published keys
//   POST /mint   {"sub"?: user id, "claims"?: {...}, "header"?: {...}, "signing_kid"?: key id,
//                 "secret"?: text} -> the token as text. With "sub" the claims start as a valid set
//                 for that user at the current time; "claims" is laid over them. The header starts
//                 as {"alg": "RS256", "kid": the first key, "typ": "JWT"}; its "alg" chooses how the
//                 token is signed: RS256 (with "signing_kid" or the header's kid), HS256 (with
//                 "secret") or anything else (no signature). A custom token for the sign-in client
//                 is minted here too: {"claims": {"uid": ...}}.
//   POST /accounts {"email", "password", "uid", "displayName", "totpSecret"?, "phoneNumber"?}
//                 creates (or replaces) an account: 201 {"uid"}. "totpSecret" enrols an
//                 authenticator-app factor whose HMAC-SHA1 key is the text's bytes (codes of six
//                 digits, 30-second steps, one step of drift allowed); "phoneNumber" an SMS factor.
//   POST /_fake/tokens {"hold_refresh"?: bool, "pass"?: count, "lifetime"?: seconds}
//                 holds every token refresh unanswered while set, after answering the first
//                 "pass" of them (clearing it answers the held ones), and sets how long later
//                 identity tokens live (default 3600 s); answers {"refresh_requests": count so far}.
// The Identity Toolkit REST interface the sign-in client speaks through its emulator connection
// (config `identity.auth_emulator_origin`), each answered with CORS headers for any origin:
//   POST /identitytoolkit.googleapis.com/v1/accounts:signInWithPassword
//   POST /identitytoolkit.googleapis.com/v2/accounts/mfaSignIn:finalize   (TOTP codes)
//   POST /identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken (RS256 by our keys)
//   POST /identitytoolkit.googleapis.com/v1/accounts:lookup
//   POST /securetoken.googleapis.com/v1/token                             (refresh_token grant)
// Identity tokens are RS256 JWTs of our first key with the claims the back end checks, so
// `identity.certs_url` verifies them. Failures answer the service's error body with its message
// ("INVALID_LOGIN_CREDENTIALS", "INVALID_VERIFICATION_CODE", "INVALID_CUSTOM_TOKEN",
// "INVALID_ID_TOKEN", "INVALID_REFRESH_TOKEN", "INVALID_MFA_PENDING_CREDENTIAL").
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.h"

namespace corvale::fakes {

class FakeIdentityProvider {
 public:
  struct Options {
    std::string project_id = "corvale-test";
    std::string issuer_origin = "https://securetoken.google.com";
    uint16_t port = 0;  // 0: any free port
  };

  FakeIdentityProvider();
  explicit FakeIdentityProvider(Options options);
  ~FakeIdentityProvider();
  FakeIdentityProvider(const FakeIdentityProvider&) = delete;
  FakeIdentityProvider& operator=(const FakeIdentityProvider&) = delete;

  struct Account {
    std::string uid, email = {}, password = {}, display_name = {};
    std::string totp_secret = {};   // empty: no authenticator factor
    std::string phone_number = {};  // empty: no SMS factor
  };

  std::string url() const;  // http://127.0.0.1:<port>
  std::string certs_url() const;
  config::IdentityConfig identity() const;
  // {"identity": {...}} for CORVALE_CONFIG, with the sign-in client's emulator set to url().
  nlohmann::json config_overlay() const;

  void add_account(Account account);
  // true holds refreshes once `pass` more were answered; false answers the held ones.
  void hold_refreshes(bool hold, int pass = 0);
  void set_token_lifetime(uint64_t seconds);
  int refresh_requests() const;
  // The six-digit code of `secret` for the 30-second step holding `unix_seconds`.
  static std::string totp_code(std::string_view secret, uint64_t unix_seconds);

  // Keys. The first key exists from the start and is published.
  std::string default_kid() const;
  std::string add_key(bool published = true);  // answers the new key id
  void publish(const std::string& kid);
  // Answer GET /certs with this status and no map (0: serve the map again).
  void set_certs_status(int status);
  int cert_requests() const;

  // Tokens.
  nlohmann::json valid_claims(std::string_view user_id, uint64_t now) const;
  std::string mint(const nlohmann::json& claims) const;  // RS256 with the first key
  std::string mint(const nlohmann::json& header, const nlohmann::json& claims, const std::string& signing_kid) const;
  static std::string mint_hs256(const nlohmann::json& header, const nlohmann::json& claims, std::string_view secret);
  static std::string mint_unsigned(const nlohmann::json& header, const nlohmann::json& claims);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
