#pragma once
// Verification of the identity tokens (RS256 JSON Web Tokens) that the front end hands over at
// sign-in and on every refresh: an attempt limit per user id, the signature against the identity
// provider's published certificates (cached for 3599 s), audience, issuer, times, and the subject
// equal to the user id the front end named.
//
// The verifier blocks while it fetches certificates; callers run it off the main thread. One
// fetch is in flight at a time: callers that need the certificates meanwhile wait for it and
// share its answer, and a failed fetch is answered again, without fetching, for 10 s.
// Its two locks (attempts, certificate cache) are never held together nor across the fetch.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "net/http_client.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::firebase_auth {

struct FirebaseClaims {
  std::string aud;
  std::string iss;
  std::string sub;
  uint64_t exp = 0;
  uint64_t iat = 0;
  uint64_t auth_time = 0;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
};

using KeyMap = std::map<std::string, std::string>;  // key id -> PEM certificate

// Where the signing certificates come from.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  virtual Result<KeyMap> fetch() = 0;
};

// The provider's answer: a JSON object from key id to PEM certificate.
Result<KeyMap> parse_certificate_list(std::string_view text);

// A GET of the provider's certificate address (5 s to connect, 10 s in all).
std::shared_ptr<CertificateSource> http_certificate_source(std::string url,
                                                           std::shared_ptr<net::HttpClient> client = nullptr);

class TokenVerifier {
 public:
  static constexpr uint32_t kMaxAttempts = 30;
  static constexpr int64_t kWindowSeconds = 301;  // whole seconds after which a window restarts
  static constexpr size_t kPruneAbove = 100;      // entries
  static constexpr int64_t kPruneAgeSeconds = 600;
  static constexpr uint64_t kCacheSeconds = 3599;
  static constexpr uint64_t kExpiryLeewaySeconds = 60;
  static constexpr auto kFailureRetry = std::chrono::seconds(10);

  TokenVerifier(config::IdentityConfig identity, std::shared_ptr<CertificateSource> certificates,
                util::Clock& clock = util::system_clock());

  // Success, or the message of the first check that failed.
  Result<void> verify_token_for_user(std::string_view token, std::string_view expected_user_id);
  // The token check proper (header, certificates, signature and claims, times).
  Result<FirebaseClaims> verify_firebase_token(std::string_view token);
  // The cached key map while it is at most 3599 s old, else a fresh one (or the answer of the
  // fetch already under way, or of the one that failed less than 10 s ago).
  Result<KeyMap> fetch_public_keys();
  // Runs `then` once verifying `token` will not wait for the certificates: at once when the cache
  // or a recent failure answers, or the token is refused before any key is needed; else, when no
  // fetch runs, after this thread fetched them; else it is queued on the running fetch and this
  // returns at once, `then` running on the fetching thread when it lands. So however many
  // sign-ins wait on a hanging certificate server, they hold one thread, not one each.
  void when_ready_to_verify(std::string_view token, std::move_only_function<void()> then);

  size_t attempt_entries() const;

 private:
  // With cache_mu_ held in `lock` and no fetch under way: fetches as the one in flight, answers
  // its waiters, and returns with the lock released.
  Result<KeyMap> lead_fetch(std::unique_lock<std::mutex>& lock, uint64_t now);
  struct AttemptWindow {
    uint32_t count = 0;
    std::chrono::steady_clock::time_point start;
  };
  struct CachedKeys {
    KeyMap keys;
    uint64_t fetched_at = 0;
  };

  Result<void> count_attempt(std::string_view user_id);
  void prune_attempts();
  uint64_t now_seconds() const;

  config::IdentityConfig identity_;
  std::shared_ptr<CertificateSource> certificates_;
  util::Clock& clock_;

  mutable std::mutex attempts_mu_;
  std::map<std::string, AttemptWindow, std::less<>> attempts_;
  struct Flight {
    std::optional<Result<KeyMap>> answer;
    std::vector<std::move_only_function<void()>> waiters;  // run once it lands, outside the lock
  };
  struct Failure {
    Error error;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex cache_mu_;
  std::condition_variable flight_landed_;
  std::optional<CachedKeys> cache_;
  std::shared_ptr<Flight> in_flight_;
  std::optional<Failure> last_failure_;
};

// The process-wide verifier: the identity values of the application configuration and the
// provider's certificates over HTTPS. Its attempt map and certificate cache live as long as the
// process.
TokenVerifier& default_verifier();

Result<void> verify_token_for_user(std::string_view token, std::string_view expected_user_id);

}  // namespace corvale::firebase_auth
