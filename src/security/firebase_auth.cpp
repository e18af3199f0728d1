/*
 * Checks RS256 identity tokens and that they belong to the user named by the caller. A check for a
 * user first counts the attempt, then reads the token header, picks the certificate by key id,
 * verifies signature and claims, and lastly compares the subject. Certificates come from a cache
 * refilled by a single leading thread, which publishes its answer through a shared Flight. A
 * caller may go through when_ready_to_verify first, so that its work is queued on that flight
 * instead of blocking a thread.
 */
#include "security/firebase_auth.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "security/openssl_error.h"
#include "util/base64.h"
#include "util/log.h"

namespace corvale::firebase_auth {

namespace {

using nlohmann::json;

auto logger() { return log::get("corvale::security::firebase_auth"); }

// Views into the token, which must outlive them. The signature covers the encoded text, so
// signed_text keeps header and payload as received, with the dot between them.
struct Segments {
  std::string_view header, payload, signature, signed_text;
};

Result<Segments> split(std::string_view token) {
  size_t a = token.find('.');
  // Without a first dot, b becomes npos as well, so the single test below covers both missing
  // dots.
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return fail("the token is not three dot-separated parts");
  // For "aa.bb.cc", a is 2 and b is 5: the payload is the two characters from 3, and signed_text
  // is "aa.bb".
  return Segments{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

// Compact tokens are written without padding; refusing it keeps one spelling per token.
std::optional<std::vector<uint8_t>> decode_segment(std::string_view segment) {
  if (segment.find('=') != std::string_view::npos) return std::nullopt;
  return util::base64url_decode(segment);
}

Result<json> decode_object(std::string_view segment, std::string_view what) {
  auto bytes = decode_segment(segment);
  if (!bytes) return fail("the {} is not valid base64url", what);
  // With exceptions turned off, bad JSON comes back as a discarded value. Arrays and plain values
  // are refused too, because callers look up members by name.
  json value = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("the {} is not a JSON object", what);
  return value;
}

struct Header {
  std::string alg;
  std::optional<std::string> kid;
};

// Runs before any signature check, so its values may serve only to refuse the token or to choose a
// certificate.
Result<Header> decode_header(std::string_view token) {
  auto parts = split(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = decode_object(parts->header, "header");
  if (!header) return std::unexpected(header.error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return fail("the header has no algorithm");
  Header h{alg->get<std::string>(), std::nullopt};
  // An absent or null key id is not an error here; callers decide what a missing one means. One of
  // another type is refused.
  if (auto kid = header->find("kid"); kid != header->end() && !kid->is_null()) {
    if (!kid->is_string()) return fail("the key ID is not a string");
    h.kid = kid->get<std::string>();
  }
  return h;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The RSA key of a PEM certificate (or of a bare PEM public key).
Result<PKey> rsa_key_from_pem(const std::string& pem) {
  // Drops errors left by earlier calls on this thread, so that a message below describes this key.
  ERR_clear_error();
  // The BIO reads the string's memory without copying it, so pem must stay alive and unchanged
  // while bio is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("{}", crypto::openssl_error());
  PKey key(nullptr, EVP_PKEY_free);
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return fail("{}", crypto::openssl_error());
    // Returns a reference of its own, so the key remains valid after the certificate is freed.
    key.reset(X509_get_pubkey(cert.get()));
  } else {
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key) return fail("{}", crypto::openssl_error());
  // The generic verify call would also work with an elliptic-curve key, and the check would then
  // no longer be RS256.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return fail("the certificate does not hold an RSA key");
  return key;
}

// An RSA key uses PKCS #1 v1.5 padding by default, which is what RS256 prescribes. A bad signature
// and an internal error both give false, and the error queue is cleared either way.
bool verify_rs256(EVP_PKEY* key, std::string_view signed_text, const std::vector<uint8_t>& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<std::string> text_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return fail("missing required claim {}", name);
  if (!it->is_string()) return fail("claim {} is not a string", name);
  return it->get<std::string>();
}

Result<uint64_t> time_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return fail("missing required claim {}", name);
  // The parser stores non-negative integers as unsigned, so -5, 1.5 and the string "170" are
  // refused, which keeps later time arithmetic in whole seconds.
  if (!it->is_number_unsigned()) return fail("claim {} is not a non-negative integer", name);
  return it->get<uint64_t>();
}

// Absent and null both succeed with an empty optional; only a value of another type is an error.
Result<std::optional<std::string>> optional_text_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("claim {} is not a string", name);
  return std::optional<std::string>(it->get<std::string>());
}

// The RS256 validator: signature, then the registered claims (exp with its leeway, iss, aud), then
// the claims record. The error is the reason alone.
Result<FirebaseClaims> validate(std::string_view token, EVP_PKEY* key, const config::IdentityConfig& identity,
                                uint64_t now, uint64_t leeway) {
  auto parts = split(token);
  if (!parts) return std::unexpected(parts.error());
  auto header = decode_object(parts->header, "header");
  if (!header) return std::unexpected(header.error());
  // Looking up the algorithm this way throws if it is not a string; verify_firebase_token has
  // already refused such a header through decode_header.
  if (header->value("alg", "") != "RS256") return fail("the algorithm is not RS256");
  auto signature = decode_segment(parts->signature);
  if (!signature) return fail("the signature is not valid base64url");
  if (!verify_rs256(key, parts->signed_text, *signature)) return fail("invalid signature");
  // The payload is decoded only after its signature holds, so no claim is read from an unsigned
  // token.
  auto claims = decode_object(parts->payload, "payload");
  if (!claims) return std::unexpected(claims.error());

  FirebaseClaims c;
  auto exp = time_claim(*claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  // The first comparison keeps the unsigned subtraction from wrapping when exp lies ahead. With
  // exp 1000 and a leeway of 60, 1060 still passes and 1061 is expired.
  if (*exp < now && now - *exp > leeway) return fail("expired signature");
  auto iss = text_claim(*claims, "iss");
  if (!iss) return std::unexpected(iss.error());
  if (*iss != identity.expected_issuer()) return fail("invalid issuer");
  // The audience must be a single string; the array form that JSON Web Tokens permit is refused by
  // text_claim.
  auto aud = text_claim(*claims, "aud");
  if (!aud) return std::unexpected(aud.error());
  if (*aud != identity.project_id) return fail("invalid audience");

  auto sub = text_claim(*claims, "sub");
  if (!sub) return std::unexpected(sub.error());
  auto iat = time_claim(*claims, "iat");
  if (!iat) return std::unexpected(iat.error());
  auto auth_time = time_claim(*claims, "auth_time");
  if (!auth_time) return std::unexpected(auth_time.error());
  auto user_id = optional_text_claim(*claims, "user_id");
  if (!user_id) return std::unexpected(user_id.error());
  auto email = optional_text_claim(*claims, "email");
  if (!email) return std::unexpected(email.error());
  return FirebaseClaims{*aud, *iss, *sub, *exp, *iat, *auth_time, *user_id, *email};
}

class HttpCertificateSource : public CertificateSource {
 public:
  HttpCertificateSource(std::string url, std::shared_ptr<net::HttpClient> client)
      : url_(std::move(url)), client_(std::move(client)) {}

  // Makes one attempt and does not retry; the pause after a failure is kept by TokenVerifier. A
  // status outside 200 to 299 is an error, so an error page is not parsed as certificates.
  Result<KeyMap> fetch() override {
    net::HttpRequest req;
    req.url = url_;
    req.connect_timeout = std::chrono::seconds(5);
    req.timeout = std::chrono::seconds(10);
    req.max_response_bytes = 1024 * 1024;  // the real list is a few kilobytes
    auto res = client_->send(req);
    if (!res) return std::unexpected(res.error());
    if (res->status < 200 || res->status > 299)
      return fail("Failed to fetch public keys: HTTP {}", net::status_text(res->status));
    return parse_certificate_list(res->body);
  }

 private:
  std::string url_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace

// One value that is not a string fails the whole list. The PEM text itself is not examined until a
// token names its key id, so an unreadable certificate affects only those tokens. An empty object
// gives an empty map, which counts as success.
Result<KeyMap> parse_certificate_list(std::string_view text) {
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded()) return fail("the certificate list is not JSON");
  if (!body.is_object()) return fail("the certificate list is not a JSON object");
  KeyMap keys;
  for (const auto& [kid, pem] : body.items()) {
    if (!pem.is_string()) return fail("the certificate of key ID {} is not a string", kid);
    keys.emplace(kid, pem.get<std::string>());
  }
  return keys;
}

std::shared_ptr<CertificateSource> http_certificate_source(std::string url, std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<HttpCertificateSource>(std::move(url), client ? std::move(client) : net::make_curl_client());
}

// The clock is kept by reference and must outlive the verifier.
TokenVerifier::TokenVerifier(config::IdentityConfig identity, std::shared_ptr<CertificateSource> certificates,
                             util::Clock& clock)
    : identity_(std::move(identity)), certificates_(std::move(certificates)), clock_(clock) {}

uint64_t TokenVerifier::now_seconds() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0 instead of turning into a huge unsigned time.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

size_t TokenVerifier::attempt_entries() const {
  std::lock_guard lock(attempts_mu_);
  return attempts_.size();
}

// A fixed window per user id, opened by its first attempt. Successful checks count as well, and
// the steady clock keeps changes of the wall clock from moving the window.
Result<void> TokenVerifier::count_attempt(std::string_view user_id) {
  std::lock_guard lock(attempts_mu_);
  auto now = clock_.steady();
  auto it = attempts_.find(user_id);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(user_id), AttemptWindow{0, now}).first;
  auto& w = it->second;
  // The attempt that finds a count of 30 is refused. Refusals neither raise the count nor move the
  // start, so the user is let in again once the window is over. Elapsed time is cut to whole
  // seconds: 300.9 s is 300 and still inside.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - w.start).count() >= kWindowSeconds) {
    w = AttemptWindow{0, now};
  } else if (w.count >= kMaxAttempts) {
    logger()->warn("SECURITY: Rate limit exceeded for token verification - user attempted {} times in last 5 minutes",
                   w.count);
    return fail("Rate limit exceeded: Too many authentication attempts");
  }
  ++w.count;
  return {};
}

// Takes the attempts lock itself, so it must not be called with that lock held. Entries are
// removed 600 s after their start, well past the 301 s window, so pruning cannot lift a limit
// still in force.
void TokenVerifier::prune_attempts() {
  std::lock_guard lock(attempts_mu_);
  if (attempts_.size() <= kPruneAbove) return;
  auto now = clock_.steady();
  std::erase_if(attempts_, [&](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.start).count() >= kPruneAgeSeconds;
  });
  logger()->debug("Auth rate limiter cleanup: {} entries remaining", attempts_.size());
}

Result<KeyMap> TokenVerifier::fetch_public_keys() {
  uint64_t now = now_seconds();
  std::unique_lock lock(cache_mu_);
  // Unsigned on purpose: a wall clock set back before the fetch gives a huge age and a refetch.
  if (cache_ && now - cache_->fetched_at <= kCacheSeconds) return cache_->keys;
  if (in_flight_) {
    // The local pointer keeps the flight alive after the leader clears in_flight_. Waiting on this
    // flight's own answer makes early wake-ups and later flights harmless.
    auto flight = in_flight_;
    flight_landed_.wait(lock, [&] { return flight->answer.has_value(); });
    return *flight->answer;
  }
  // A hanging or failing certificate server is asked once per pause, not once per sign-in.
  if (last_failure_ && clock_.steady() - last_failure_->at < kFailureRetry)
    return std::unexpected(last_failure_->error);
  return lead_fetch(lock, now);
}

Result<KeyMap> TokenVerifier::lead_fetch(std::unique_lock<std::mutex>& lock, uint64_t now) {
  auto flight = std::make_shared<Flight>();
  // Set before the lock is released, so threads arriving during the fetch join it instead of
  // starting another.
  in_flight_ = flight;
  lock.unlock();
  Result<KeyMap> keys = fail("the certificate fetch failed");
  try {
    keys = certificates_->fetch();
  } catch (const std::exception& e) {
    keys = fail("the certificate fetch failed: {}", e.what());  // waiters must still hear an answer
  }
  lock.lock();
  if (keys) {
    // The age counts from before the request, so time spent fetching shortens the cache's life.
    cache_ = CachedKeys{*keys, now};
    last_failure_.reset();
  } else {
    // The pause starts when the fetch fails, not when it began. An old cache entry stays in place,
    // but its age still rules it out.
    last_failure_ = Failure{keys.error(), clock_.steady()};
  }
  // The answer is set and the flight withdrawn under one lock: a thread sees either a running
  // fetch or its recorded outcome.
  flight->answer = keys;
  in_flight_.reset();
  // Taken under the lock, so a callback is either in this batch or finds the outcome recorded.
  // They run after the unlock because verifying takes cache_mu_ again.
  auto waiters = std::move(flight->waiters);
  flight->waiters.clear();
  flight_landed_.notify_all();
  lock.unlock();
  // One waiter's throw must not strand the others, nor reach this thread's own caller.
  for (auto& then : waiters) {
    try {
      then();
    } catch (const std::exception& e) {
      logger()->error("A sign-in waiting on the certificates failed: {}", e.what());
    }
  }
  return keys;
}

void TokenVerifier::when_ready_to_verify(std::string_view token, std::move_only_function<void()> then) {
  // Tokens refused before any key is needed never wait, and never cause a fetch.
  auto header = decode_header(token);
  // Mirrors the early refusals in verify_firebase_token; the two must agree, or a token could wait
  // or fetch for nothing.
  if (!header || !header->kid || header->alg != "RS256") return then();
  {
    std::unique_lock lock(cache_mu_);
    uint64_t now = now_seconds();
    // The same tests as in fetch_public_keys. A recent failure counts only when no fetch runs,
    // since that function waits for a running fetch before it looks at the failure.
    const bool answered = (cache_ && now - cache_->fetched_at <= kCacheSeconds) ||
                          (!in_flight_ && last_failure_ && clock_.steady() - last_failure_->at < kFailureRetry);
    if (!answered && in_flight_) {
      in_flight_->waiters.push_back(std::move(then));
      return;
    }
    if (answered) {
      // Released first, because the callback may lock cache_mu_ itself.
      lock.unlock();
      return then();
    }
    // Decided under the same lock: no other fetch can start in between and hold this thread.
    (void)lead_fetch(lock, now);  // queued waiters run when it lands
  }
  // Runs after the callbacks queued during the fetch, and whether or not the fetch succeeded.
  then();
}

Result<FirebaseClaims> TokenVerifier::verify_firebase_token(std::string_view token) {
  auto header = decode_header(token);
  if (!header) return fail("Invalid token header: {}", header.error().message);
  if (!header->kid) return fail("Missing key ID in token");
  // Only RS256 is ever accepted; refusing any other algorithm here keeps a forged "none" or HMAC
  // token from causing any network access.
  if (header->alg != "RS256") return fail("Token validation failed: the algorithm {} is not accepted", header->alg);

  auto keys = fetch_public_keys();
  if (!keys) return std::unexpected(keys.error());
  // An unknown key id fails at once; the lookup itself starts no new fetch.
  auto pem = keys->find(*header->kid);
  if (pem == keys->end()) return fail("Public key not found for key ID: {}", *header->kid);
  auto key = rsa_key_from_pem(pem->second);
  if (!key) return fail("Failed to create decoding key: {}", key.error().message);

  auto claims = validate(token, key->get(), identity_, now_seconds(), kExpiryLeewaySeconds);
  if (!claims) return fail("Token validation failed: {}", claims.error().message);

  uint64_t now = now_seconds();
  // No leeway here, unlike in validate: a token with exp 1000 seen at 1030 passes there and is
  // refused now. The two checks below are as strict: iat 1001 at 1000 is refused.
  if (claims->exp <= now) return fail("Token has expired");
  if (claims->iat > now) return fail("Token issued in the future");
  if (claims->auth_time > now) return fail("Auth time is in the future");
  return claims;
}

Result<void> TokenVerifier::verify_token_for_user(std::string_view token, std::string_view expected_user_id) {
  // Counted before the token is looked at, so malformed tokens use up attempts too, under the user
  // id the caller named.
  if (auto r = count_attempt(expected_user_id); !r) return r;
  prune_attempts();
  auto claims = verify_firebase_token(token);
  if (!claims) return std::unexpected(claims.error());
  if (claims->sub != expected_user_id)
    return fail("Token user ID mismatch: expected {}, got {}", expected_user_id, claims->sub);
  return {};
}

TokenVerifier& default_verifier() {
  // Built on the first call, which the language makes safe between threads. The configuration is
  // read at that moment.
  static TokenVerifier verifier(config::app_config().identity,
                                http_certificate_source(config::app_config().identity.certs_url));
  return verifier;
}

Result<void> verify_token_for_user(std::string_view token, std::string_view expected_user_id) {
  return default_verifier().verify_token_for_user(token, expected_user_id);
}

}  // namespace corvale::firebase_auth
