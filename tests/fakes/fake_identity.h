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
//                 "secret") or anything else (no signature).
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

  std::string url() const;  // http://127.0.0.1:<port>
  std::string certs_url() const;
  config::IdentityConfig identity() const;
  nlohmann::json config_overlay() const;  // {"identity": {...}} for CORVALE_CONFIG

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
