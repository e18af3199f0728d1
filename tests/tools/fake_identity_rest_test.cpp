// The fake identity provider's sign-in REST interface, as the pages' identity client uses it:
// the tokens it hands out are ones the back end's verifier accepts.
#include <future>

#include <gtest/gtest.h>

#include "fakes/fake_identity.h"
#include "net/http_client.h"
#include "security/firebase_auth.h"

namespace corvale {
namespace {

using nlohmann::json;
using Fake = fakes::FakeIdentityProvider;

// Status 0 stands for a request that got no answer, with the error message in body.
struct Answer {
  long status;
  json body;
};

// Makes a new client for each request, so a call on another thread, as in the held refresh below,
// shares nothing with the test thread.
Answer post(const std::string& url, const std::string& body, std::string content_type = "application/json") {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", std::move(content_type)}};
  auto res = net::make_curl_client()->send(req);
  if (!res) return {0, json(res.error().message)};
  return {res->status, json::parse(res->body, nullptr, false)};
}

// The provider runs inside the test process. It is declared before toolkit because that address is
// built from its URL.
class FakeIdentityRest : public ::testing::Test {
 protected:
  Fake idp;
  std::string toolkit = idp.url() + "/identitytoolkit.googleapis.com";

  // Checks a token as the back end would, with the real verifier and certificates fetched from the
  // provider over HTTP. The token must also belong to uid. A new verifier for each call means no
  // certificates are carried over from an earlier one.
  Result<void> verifies(const json& token, const std::string& uid) {
    firebase_auth::TokenVerifier verifier(idp.identity(), firebase_auth::http_certificate_source(idp.certs_url()));
    return verifier.verify_token_for_user(token.get<std::string>(), uid);
  }
};

// The published codes have eight digits and the fake makes six, so the last six are expected:
// 94287082 gives 287082.
TEST(FakeIdentityTotp, MatchesTheStandardsTestVector) {
  // RFC 6238, SHA-1 key "12345678901234567890": 94287082 at 59 s, 07081804 at 1111111109 s.
  EXPECT_EQ(Fake::totp_code("12345678901234567890", 59), "287082");
  // The code is text, which keeps the leading zero of 081804.
  EXPECT_EQ(Fake::totp_code("12345678901234567890", 1111111109), "081804");
}

TEST_F(FakeIdentityRest, PasswordSignInLookupAndRefreshGiveVerifiableTokens) {
  idp.add_account({.uid = "ada", .email = "ada@clinic.test", .password = "pw", .display_name = "Ada"});
  auto wrong = post(toolkit + "/v1/accounts:signInWithPassword", R"({"email":"ada@clinic.test","password":"no"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"]["message"], "INVALID_LOGIN_CREDENTIALS");

  auto in = post(toolkit + "/v1/accounts:signInWithPassword", R"({"email":"ada@clinic.test","password":"pw"})");
  ASSERT_EQ(in.status, 200) << in.body.dump();
  EXPECT_EQ(in.body["localId"], "ada");
  EXPECT_TRUE(verifies(in.body["idToken"], "ada"));

  // Lookup takes the ID token, not a uid, and answers with a list of users.
  auto lookup = post(toolkit + "/v1/accounts:lookup", json{{"idToken", in.body["idToken"]}}.dump());
  ASSERT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body["users"][0]["displayName"], "Ada");

  // Refreshing is a separate service with its own conventions: the request is form-encoded, and
  // the reply uses user_id and id_token where sign-in uses localId and idToken.
  auto refreshed = post(idp.url() + "/securetoken.googleapis.com/v1/token",
                        "grant_type=refresh_token&refresh_token=" + in.body["refreshToken"].get<std::string>(),
                        "application/x-www-form-urlencoded");
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body["user_id"], "ada");
  EXPECT_TRUE(verifies(refreshed.body["id_token"], "ada"));
}

TEST_F(FakeIdentityRest, AnAuthenticatorAccountNeedsTheRightCode) {
  // The secret is what makes this account need a second step.
  idp.add_account({.uid = "g", .email = "g@clinic.test", .password = "pw", .totp_secret = "secret-g"});
  auto in = post(toolkit + "/v1/accounts:signInWithPassword", R"({"email":"g@clinic.test","password":"pw"})");
  ASSERT_EQ(in.status, 200);
  // A correct password alone still answers 200, but with a pending credential and no ID token.
  EXPECT_FALSE(in.body.contains("idToken"));
  ASSERT_EQ(in.body["mfaInfo"][0]["mfaEnrollmentId"], "totp-g");
  // Both attempts send the same pending credential, so a wrong code must not use it up.
  auto finalize = [&](const std::string& code) {
    return post(toolkit + "/v2/accounts/mfaSignIn:finalize",
                json{{"mfaPendingCredential", in.body["mfaPendingCredential"]},
                     {"mfaEnrollmentId", "totp-g"},
                     {"totpVerificationInfo", {{"verificationCode", code}}}}
                    .dump());
  };
  std::string right = Fake::totp_code("secret-g", static_cast<uint64_t>(std::time(nullptr)));
  // The right code can itself be 000000, so another wrong one is chosen in that case.
  auto bad = finalize(right == "000000" ? "111111" : "000000");
  EXPECT_EQ(bad.body["error"]["message"], "INVALID_VERIFICATION_CODE");
  auto good = finalize(right);
  ASSERT_EQ(good.status, 200) << good.body.dump();
  EXPECT_TRUE(verifies(good.body["idToken"], "g"));
}

TEST_F(FakeIdentityRest, CustomTokensMustBeOursAndHeldRefreshesWaitForRelease) {
  // The token is well formed but unsigned, so only a signature check can turn it down. The one
  // minted by the provider below is accepted, though no account was added for its uid.
  auto forged = post(toolkit + "/v1/accounts:signInWithCustomToken",
                     json{{"token", Fake::mint_unsigned({{"alg", "none"}}, {{"uid", "x"}})}}.dump());
  EXPECT_EQ(forged.body["error"]["message"], "INVALID_CUSTOM_TOKEN");
  auto in = post(toolkit + "/v1/accounts:signInWithCustomToken", json{{"token", idp.mint({{"uid", "sso"}})}}.dump());
  ASSERT_EQ(in.status, 200);
  EXPECT_TRUE(verifies(in.body["idToken"], "sso"));

  auto refresh = [&] {
    return post(idp.url() + "/securetoken.googleapis.com/v1/token",
                "grant_type=refresh_token&refresh_token=" + in.body["refreshToken"].get<std::string>(),
                "application/x-www-form-urlencoded");
  };
  // Holds refreshes back but lets one through first.
  idp.hold_refreshes(true, 1);
  EXPECT_EQ(refresh().body["user_id"], "sso");  // the one let through
  // The held request blocks its caller, so it runs on its own thread while this one watches.
  auto held = std::async(std::launch::async, refresh);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the second refresh has reached the provider. Otherwise the check below could pass
  // just because the request had not been sent yet. The deadline keeps a lost request from looping
  // forever.
  while (idp.refresh_requests() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(idp.refresh_requests(), 2);
  // Still no answer after 200 ms, although the request has arrived.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Releasing the hold must complete the waiting request itself, without a retry.
  idp.hold_refreshes(false);
  EXPECT_EQ(held.get().body["user_id"], "sso");
}

}  // namespace
}  // namespace corvale
