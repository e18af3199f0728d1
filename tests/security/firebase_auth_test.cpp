/*
 * Tests the verification of identity tokens against a fake provider that mints tokens and serves
 * certificates on the loopback interface. A token passes through header checks, a lookup of the
 * signing key in a cached certificate map, the signature and the claims, and the exact error text
 * tells which stage refused it. Time comes from a manual clock, so cache expiry, retry delays and
 * attempt windows are tested at their exact second without waiting. The threaded tests replace the
 * certificate source with one that blocks until released, to watch how simultaneous sign-ins share
 * a single fetch.
 */
#include "security/firebase_auth.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "fakes/loopback_http.h"
#include "util/base64.h"

namespace corvale::firebase_auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kNow = 1'750'000'000;

// Members are initialised in the order they are declared, and the verifier is built from the fake
// and the clock, so it has to stay last. Each test gets a fresh fixture and with it an empty
// certificate cache and empty attempt counts.
struct TokenVerification : ::testing::Test {
  fakes::FakeIdentityProvider fake;
  util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  TokenVerifier verifier{fake.identity(), http_certificate_source(fake.certs_url()), clock};

  // Read from the manual clock, so that tokens minted after an advance are still current. With a
  // fixed time they would expire in the tests that move the clock by an hour.
  uint64_t now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
  json claims(const char* user = "A") const { return fake.valid_claims(user, now()); }
  // Folds the result into one string, "ok" or the error message, so success and refusal can share
  // a table. Each call also counts as an attempt for the user, and the 31st inside one window is
  // refused.
  std::string verify(const std::string& token, const char* user = "A") {
    auto r = verifier.verify_token_for_user(token, user);
    return r ? "ok" : r.error().message;
  }
};

TEST_F(TokenVerification, AcceptsAValidTokenForItsUserOnly) {
  EXPECT_EQ(verify(fake.mint(claims("A")), "A"), "ok");
  // The token for B is genuine; it is refused only because the caller asked for A.
  EXPECT_EQ(verify(fake.mint(claims("B")), "A"), "Token user ID mismatch: expected A, got B");
  auto verified = verifier.verify_firebase_token(fake.mint(claims("A")));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->sub, "A");
  EXPECT_EQ(verified->user_id, "A");
  EXPECT_EQ(verified->email, std::nullopt);
  EXPECT_EQ(fake.cert_requests(), 1);  // the map is reused
}

TEST_F(TokenVerification, RefusesOtherAlgorithmsAndBrokenHeadersBeforeAnyFetch) {
  const json hs = {{"alg", "HS256"}, {"kid", fake.default_kid()}, {"typ", "JWT"}};
  const json none = {{"alg", "none"}, {"kid", fake.default_kid()}};
  // All of these are decided from the header alone. The segment e30 is base64url for an empty JSON
  // object and serves as a harmless payload. "[1]" is valid JSON but not an object, which
  // separates that error from a decoding failure. The nine rows stay below the 30 attempts allowed
  // for one user.
  const std::pair<std::string, std::string> cases[] = {
      {fakes::FakeIdentityProvider::mint_hs256(hs, claims(), "secret"),
       "Token validation failed: the algorithm HS256 is not accepted"},
      {fakes::FakeIdentityProvider::mint_unsigned(none, claims()),
       "Token validation failed: the algorithm none is not accepted"},
      {fakes::FakeIdentityProvider::mint_unsigned({{"alg", "RS256"}}, claims()), "Missing key ID in token"},
      {"not-a-token", "Invalid token header: the token is not three dot-separated parts"},
      {"a.b.c.d", "Invalid token header: the token is not three dot-separated parts"},
      {"!!.e30.x", "Invalid token header: the header is not valid base64url"},
      {util::base64url_encode("[1]") + ".e30.x", "Invalid token header: the header is not a JSON object"},
      {util::base64url_encode(R"({"kid":"k"})") + ".e30.x", "Invalid token header: the header has no algorithm"},
      {util::base64url_encode(R"({"alg":"RS256","kid":7})") + ".e30.x",
       "Invalid token header: the key ID is not a string"},
  };
  for (const auto& [token, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(verify(token), message);
  }
  // Garbage tokens must not cause network traffic, so the certificate server has not been asked
  // once.
  EXPECT_EQ(fake.cert_requests(), 0);
}

TEST_F(TokenVerification, ClaimsAndTimes) {
  // A second key that the provider also knows. It lets a row sign with one key while the header
  // names another.
  std::string other_key = fake.add_key();
  using Edit = std::function<void(json & header, json & claims, std::string & signer)>;
  // These helpers return an edit that replaces or removes one claim. Name and value are captured
  // by copy, since the edit runs long after the helper has returned.
  auto claim = [](const char* name, json value) { return [=](json&, json& c, std::string&) { c[name] = value; }; };
  auto drop = [](const char* name) { return [=](json&, json& c, std::string&) { c.erase(name); }; };
  // Expiry is judged twice. The signature stage allows 60 seconds of leeway, so an exp of now - 61
  // gives "expired signature"; a stricter check then refuses whatever is left with exp at or
  // before now, so now - 60 and now itself both give "Token has expired". The issue and sign-in
  // times get no leeway: one second ahead is refused. A future nbf has no effect, and user_id may
  // be missing while sub may not.
  const std::pair<Edit, std::string> cases[] = {
      {[](json&, json&, std::string&) {}, "ok"},
      {claim("exp", kNow), "Token has expired"},
      {claim("exp", kNow - 30), "Token has expired"},
      {claim("exp", kNow - 60), "Token has expired"},
      {claim("exp", kNow - 61), "Token validation failed: expired signature"},
      {claim("exp", kNow - 120), "Token validation failed: expired signature"},
      {claim("iat", kNow + 1), "Token issued in the future"},
      {claim("auth_time", kNow + 1), "Auth time is in the future"},
      {claim("nbf", kNow + 1000), "ok"},
      {claim("aud", "another-project"), "Token validation failed: invalid audience"},
      {claim("iss", "https://securetoken.google.com/another-project"), "Token validation failed: invalid issuer"},
      {claim("exp", "soon"), "Token validation failed: claim exp is not a non-negative integer"},
      {claim("iat", 1.5), "Token validation failed: claim iat is not a non-negative integer"},
      {claim("email", 3), "Token validation failed: claim email is not a string"},
      {drop("exp"), "Token validation failed: missing required claim exp"},
      {drop("sub"), "Token validation failed: missing required claim sub"},
      {drop("auth_time"), "Token validation failed: missing required claim auth_time"},
      {drop("user_id"), "ok"},
      {claim("sub", 42), "Token validation failed: claim sub is not a string"},
      {[&](json&, json&, std::string& s) { s = other_key; }, "Token validation failed: invalid signature"},
      {[](json& h, json&, std::string&) { h["kid"] = "unknown"; }, "Public key not found for key ID: unknown"},
  };
  for (const auto& [edit, message] : cases) {
    json header = {{"alg", "RS256"}, {"kid", fake.default_kid()}, {"typ", "JWT"}};
    json c = claims();
    c["email"] = "a@example.com";
    // Starts out equal to the kid in the header; an edit may change one without the other. A
    // different signer gives an invalid signature, an unknown kid a missing key.
    std::string signer = fake.default_kid();
    edit(header, c, signer);
    SCOPED_TRACE(c.dump() + " " + header.dump());
    // A new verifier for each row keeps the attempt count and the cached certificates of one row
    // from affecting the next.
    TokenVerifier fresh(fake.identity(), http_certificate_source(fake.certs_url()), clock);
    auto r = fresh.verify_token_for_user(fake.mint(header, c, signer), "A");
    EXPECT_EQ(r ? "ok" : r.error().message, message);
  }

  // A payload changed after signing.
  std::string token = fake.mint(claims());
  // The pieces are the original header with its dot, a new payload naming B, and the original
  // signature with its dot. The token is well formed and its kid is known, so only the signature
  // check can catch the change.
  auto dot = token.find('.');
  std::string forged =
      token.substr(0, dot + 1) + util::base64url_encode(claims("B").dump()) + token.substr(token.rfind('.'));
  EXPECT_EQ(verify(forged, "B"), "Token validation failed: invalid signature");
}

TEST_F(TokenVerification, ForgedAndMalformedSignatures) {
  // Fetched directly because one case below needs the certificate text itself as an HMAC key.
  auto certs = verifier.fetch_public_keys();
  ASSERT_TRUE(certs);
  const json header = {{"alg", "RS256"}, {"kid", fake.default_kid()}, {"typ", "JWT"}};
  std::string good = fake.mint(claims());
  std::string signature = good.substr(good.rfind('.') + 1);
  // A 256-byte signature, for instance, takes 342 characters, and 342 % 4 = 2.
  ASSERT_EQ(signature.size() % 4, 2u);  // so that "==" is its complete padding
  // Spaces after a JSON value do not change its meaning, so the header can be lengthened until its
  // encoding is no longer a multiple of four. Only then does the second loop have any "=" to add,
  // and the case really tests a padded header.
  std::string header_text = header.dump();
  while (util::base64url_encode(header_text).size() % 4 == 0) header_text += ' ';
  std::string padded_header = util::base64url_encode(header_text);
  while (padded_header.size() % 4) padded_header += '=';
  // The first two rows claim RS256 but carry an HMAC or no signature at all, so the algorithm name
  // passes and the signature check must refuse them. The last row swaps the final signature
  // character for a newline, which a lenient decoder might skip.
  const std::pair<std::string, std::string> cases[] = {
      // An HMAC keyed with the public certificate, under an RS256 header.
      {fakes::FakeIdentityProvider::mint_hs256(header, claims(), certs->at(fake.default_kid())),
       "Token validation failed: invalid signature"},
      {fakes::FakeIdentityProvider::mint_unsigned(header, claims()), "Token validation failed: invalid signature"},
      // Compact tokens carry no padding; a padded segment is another spelling of the same token.
      {good + "==", "Token validation failed: the signature is not valid base64url"},
      {padded_header + "." + good.substr(good.find('.') + 1),
       "Invalid token header: the header is not valid base64url"},
      {good.substr(0, good.rfind('.') + 1) + signature.substr(0, signature.size() - 1) + "\n",
       "Token validation failed: the signature is not valid base64url"},
  };
  for (const auto& [token, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(verify(token), message);
  }
}

TEST(TokenVerifierKeys, AnUnreadableCertificateIsADecodingKeyFailure) {
  struct Source : CertificateSource {
    // Answers with a key ID that matches the token but with a body that is no certificate. The
    // lookup therefore succeeds and the failure comes from turning the text into a key, before any
    // signature is compared.
    Result<KeyMap> fetch() override {
      return KeyMap{{"k1", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}};
    }
  };
  util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  fakes::FakeIdentityProvider fake;
  TokenVerifier verifier(fake.identity(), std::make_shared<Source>(), clock);
  auto r = verifier.verify_token_for_user(
      fake.mint({{"alg", "RS256"}, {"kid", "k1"}}, fake.valid_claims("A", kNow), fake.default_kid()), "A");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to create decoding key: ")) << r.error().message;
}

TEST_F(TokenVerification, CertificateMapIsCachedFor3599Seconds) {
  ASSERT_EQ(verify(fake.mint(claims())), "ok");
  std::string rotated = fake.add_key();
  // Mints at the moment of the call, so that each token carries claims for the current clock. A
  // single token made up front would be too old after the advance.
  auto with_new_key = [&] { return fake.mint({{"alg", "RS256"}, {"kid", rotated}}, claims(), rotated); };
  EXPECT_EQ(verify(with_new_key()), "Public key not found for key ID: " + rotated);
  // The limit is inclusive: at an age of 3599 seconds the map is still used and the new key stays
  // unknown, and at 3600 it is fetched again.
  clock.advance(3599s);
  EXPECT_EQ(verify(with_new_key()), "Public key not found for key ID: " + rotated);
  EXPECT_EQ(fake.cert_requests(), 1);  // no refetch on a miss
  clock.advance(1s);
  EXPECT_EQ(verify(with_new_key()), "ok");
  EXPECT_EQ(fake.cert_requests(), 2);

  // A wall clock set back before the fetch refetches.
  clock.set_wall(clock.now() - 10s);
  EXPECT_EQ(verify(fake.mint(claims())), "ok");
  EXPECT_EQ(fake.cert_requests(), 3);
}

TEST_F(TokenVerification, AFailedFetchKeepsTheOldMapButDoesNotUseIt) {
  ASSERT_EQ(verify(fake.mint(claims())), "ok");
  fake.set_certs_status(404);
  // One second past the last moment the cached map may be used, so the next verification has to
  // fetch and meets the 404.
  clock.advance(3600s);
  EXPECT_EQ(verify(fake.mint(claims())), "Failed to fetch public keys: HTTP 404 Not Found");
  EXPECT_EQ(verify(fake.mint(claims())), "Failed to fetch public keys: HTTP 404 Not Found");
  EXPECT_EQ(fake.cert_requests(), 2);  // the failure is remembered for a while
  // The server works again from here, yet the remembered failure is still the answer until
  // kFailureRetry has fully passed. The second before it repeats the 404 without a request, and
  // the exact moment fetches.
  fake.set_certs_status(0);
  clock.advance(TokenVerifier::kFailureRetry - 1s);
  EXPECT_EQ(verify(fake.mint(claims())), "Failed to fetch public keys: HTTP 404 Not Found");
  clock.advance(1s);
  EXPECT_EQ(verify(fake.mint(claims())), "ok");
  EXPECT_EQ(fake.cert_requests(), 3);

  // A connection failure, as opposed to an HTTP status, must name the host it was trying to reach.
  TokenVerifier unreachable(fake.identity(), http_certificate_source("http://127.0.0.1:1/certs"), clock);
  auto r = unreachable.verify_token_for_user(fake.mint(claims()), "A");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
}

// A certificate server that hangs is asked once, however many sign-ins wait on it; they all
// hear its answer, and the sign-ins after it hear the failure without asking again.
TEST(TokenVerifierKeys, OneFetchInFlightAndItsAnswerShared) {
  // The one condition variable serves both directions: fetch announces that it has started, and
  // the test announces the release. Waiting gives up the mutex, so the test can read calls and set
  // release while the fetch hangs. Release is never reset, so a later fetch returns immediately.
  struct Hanging : CertificateSource {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool release = false;
    Result<KeyMap> fetch() override {
      std::unique_lock l(mu);
      ++calls;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return fail("Timeout was reached");
    }
  };
  auto source = std::make_shared<Hanging>();
  util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  fakes::FakeIdentityProvider fake;
  TokenVerifier verifier(fake.identity(), source, clock);
  const auto token = fake.mint(fake.valid_claims("A", kNow));
  // Together with the two later calls this makes 18 attempts for user A, below the limit of 30.
  constexpr int kSignins = 16;
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates. The answers are read after the joins, which is why no lock is needed.
  std::vector<std::string> answers(kSignins);
  std::vector<std::thread> signins;
  for (int i = 0; i < kSignins; ++i)
    signins.emplace_back([&, i] {
      auto r = verifier.verify_token_for_user(token, "A");
      answers[i] = r ? "ok" : r.error().message;
    });
  {
    // Waits until one thread is inside the fetch. The predicate covers the case where that
    // happened before this wait began.
    std::unique_lock l(source->mu);
    source->cv.wait(l, [&] { return source->calls > 0; });
  }
  // Every sign-in is either waiting on the one fetch or about to; give them time to pile up.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(source->mu);
    EXPECT_EQ(source->calls, 1);
    source->release = true;
    source->cv.notify_all();
  }
  for (auto& t : signins) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "Timeout was reached");
  // The clock has not moved, so this call gets the remembered failure and the count stays at 1.
  // After kFailureRetry the next call fetches again and the count becomes 2.
  EXPECT_EQ(verifier.verify_token_for_user(token, "A"), fail("Timeout was reached"));
  EXPECT_EQ(source->calls, 1);
  clock.advance(TokenVerifier::kFailureRetry);
  EXPECT_FALSE(verifier.verify_token_for_user(token, "A"));
  EXPECT_EQ(source->calls, 2);
}

// Sign-ins that would wait on a fetch already under way return their threads at once; each is
// answered when the fetch lands, on the fetching thread.
TEST(TokenVerifierKeys, WaitersOnAFetchHoldNoThread) {
  // Holds the fetch open until the test sets release, which keeps the state "fetch under way"
  // stable for as long as the checks need it.
  struct Gated : CertificateSource {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool release = false;
    Result<KeyMap> fetch() override {
      std::unique_lock l(mu);
      ++calls;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return fail("Timeout was reached");
    }
  };
  auto source = std::make_shared<Gated>();
  util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  fakes::FakeIdentityProvider fake;
  TokenVerifier verifier(fake.identity(), source, clock);
  const auto token = fake.mint(fake.valid_claims("A", kNow));
  std::mutex answers_mu;
  std::vector<std::string> answers;
  // Verifies first and takes the lock only to store the outcome, so a verification that is still
  // busy cannot block the checks on the answers.
  auto answer = [&] {
    auto r = verifier.verify_token_for_user(token, "A");
    std::lock_guard l(answers_mu);
    answers.push_back(r ? "ok" : r.error().message);
  };
  // This thread starts the fetch and stays in it. It needs its own thread because the release
  // comes from the test thread further down.
  std::thread fetcher([&] { verifier.when_ready_to_verify(token, answer); });
  {
    // Without this wait, one of the calls below could become the fetching one and hang the test
    // thread, which is the only one that sets release.
    std::unique_lock l(source->mu);
    source->cv.wait(l, [&] { return source->calls > 0; });
  }
  // On this thread: each call is queued and returns before the fetch has an answer.
  constexpr int kWaiters = 20;  // within the per-user attempt window
  // If one of these calls blocked, the test would never reach the release. Returning with no
  // answer recorded shows that the callbacks were queued.
  for (int i = 0; i < kWaiters; ++i) verifier.when_ready_to_verify(token, answer);
  {
    std::lock_guard l(answers_mu);
    EXPECT_TRUE(answers.empty());
  }
  // A forged token never waits.
  verifier.when_ready_to_verify("e30.e30.sig", answer);
  {
    // The header e30 decodes to an empty object, so no certificate could help it. Its callback has
    // run while the fetch is still held, and its answer is the first in the list.
    std::lock_guard l(answers_mu);
    EXPECT_EQ(answers.size(), 1u);
  }
  {
    std::lock_guard l(source->mu);
    source->release = true;
    source->cv.notify_all();
  }
  fetcher.join();
  // The 20 queued callbacks, the one of the fetching call and the one that ran early make 22.
  // Joining the fetcher is enough to see them all, because the queued ones run on its thread.
  EXPECT_EQ(answers.size(), size_t(kWaiters) + 2);
  // Starts at 1 because the answer at index 0 was recorded before the fetch had a result.
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "Timeout was reached");
  EXPECT_EQ(source->calls, 1);
}

// The certificate list is a few kilobytes; an endless answer is cut off at a megabyte.
TEST(TokenVerifierKeys, AnOversizedCertificateAnswerIsRefused) {
  fakes::LoopbackHttpServer server(0, [](const fakes::HttpRequest& req) {
    fakes::HttpResponse res{boost::beast::http::status::ok, req.version()};
    // The text is well-formed JSON of 2097160 bytes, about twice the limit of 1048576, so its size
    // is the only reason to refuse it.
    res.body() = "{\"k\":\"" + std::string(2u << 20, 'A') + "\"}";
    res.prepare_payload();
    return res;
  });
  auto keys = http_certificate_source(server.url() + "/certs")->fetch();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "The answer is larger than 1048576 bytes");
}

TEST_F(TokenVerification, AttemptWindowPerUser) {
  // Malformed tokens use up attempts too. Thirty are let through to the token checks, and the next
  // one is refused although its token is valid.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(verify("x", "A"), "Invalid token header: the token is not three dot-separated parts");
  const std::string limited = "Rate limit exceeded: Too many authentication attempts";
  EXPECT_EQ(verify(fake.mint(claims())), limited);
  EXPECT_EQ(verify(fake.mint(claims("B")), "B"), "ok");  // counts are per user id
  // The window is still closed at exactly 300 seconds and opens at 301. The refused attempts in
  // between do not lengthen it.
  clock.advance(300s);
  EXPECT_EQ(verify(fake.mint(claims())), limited);
  clock.advance(1s);
  EXPECT_EQ(verify(fake.mint(claims())), "ok");  // the window restarted; this attempt counts as 1
  // With the attempt just made, these 29 bring the new window to 30, and the following one is the
  // 31st.
  for (int i = 0; i < 29; ++i) ASSERT_NE(verify("x", "A"), limited);
  EXPECT_EQ(verify("x", "A"), limited);
}

TEST_F(TokenVerification, PruningRemovesOnlyOldWindows) {
  // The outcome of the verification does not matter here; each call leaves one attempt entry for
  // its user name. The temporary string lives until the call ends, which is as long as its pointer
  // is needed.
  for (int i = 0; i < 50; ++i) (void)verify("x", fmt::format("old-{}", i).c_str());
  clock.advance(300s);
  for (int i = 0; i < 50; ++i) (void)verify("x", fmt::format("young-{}", i).c_str());
  clock.advance(299s);
  (void)verify("x", "first-trigger");  // 101 entries, none 600 s old yet
  // The clock stands at 599 seconds, so the first 50 entries are one second short of removal: 50 +
  // 50 + 1 = 101.
  EXPECT_EQ(verifier.attempt_entries(), 101u);
  clock.advance(1s);
  (void)verify("x", "second-trigger");  // the 50 old ones go, the young ones stay
  // At 600 seconds the first 50 go. The 50 younger ones, now 300 seconds old, and the two triggers
  // remain, which makes 52.
  EXPECT_EQ(verifier.attempt_entries(), 52u);
}

}  // namespace
}  // namespace corvale::firebase_auth
