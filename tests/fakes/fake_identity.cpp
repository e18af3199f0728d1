/*
 * Plays an identity provider over loopback HTTP, signing tokens with RSA keys it generates itself.
 * A request enters through the server's handler into serve, which answers preflights, refreshes
 * and control calls itself, offers other POSTs to toolkit, and leaves the rest to answer. A
 * successful sign-in ends in signed_in, which builds claims from valid_claims, signs them through
 * mint and records a refresh token that refresh later accepts. Test code calls the public methods
 * while requests are being served, so both sides share the state in Impl under one mutex. The
 * first key has to exist before the server starts, because default_kid reads the front of the key
 * list.
 */
#include "fakes/fake_identity.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fakes/loopback_http.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/url.h"

namespace corvale::fakes {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Copies share one EVP_PKEY through the shared_ptr, so a copy taken under the lock can still sign
// or verify after the lock is released.
struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string cert_pem;
};

// Being noreturn lets a function that must return a value, such as Impl::key, end in this call
// without a return statement.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake identity provider: %s failed\n", what);
  std::abort();
}

// Builds a 2048-bit RSA key and a certificate for it that is signed with that same key, carrying
// the key id as its common name.
Key make_key(const std::string& kid) {
  std::shared_ptr<EVP_PKEY> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!pkey) die("RSA key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // X.509 version numbers count from zero, so 2 means a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts an hour in the past, so a verifier whose clock runs slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), pkey.get());
  // This pointer belongs to the certificate: adding an entry edits the subject in place, and it
  // must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kid.c_str()), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. Both names and the public key must
  // be set before X509_sign, since the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), pkey.get(), EVP_sha256())) die("certificate signing");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied into the string before
  // the BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return Key{pkey, std::string(data, static_cast<size_t>(len))};
}

// Callers sign the returned string and also send it, so the signature covers the exact bytes in
// the token. Dumping the JSON a second time for either use would risk a mismatch.
std::string signing_input(const json& header, const json& claims) {
  return util::base64url_encode(header.dump()) + "." + util::base64url_encode(claims.dump());
}

// Signs in two passes: with a null buffer EVP_DigestSign reports the largest signature size, then
// the second call writes the signature and stores the real length in len. For a 2048-bit key that
// is 256 bytes.
std::string sign_rs256(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    die("RS256 signing");
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
      1)
    die("RS256 signing");
  sig.resize(len);
  return util::base64url_encode(sig);
}

// OpenSSL reports a bad signature as 0 and other errors possibly as a negative value, so each
// result is compared with 1 instead of being used as a truth value.
bool verify_rs256(EVP_PKEY* key, const std::string& input, const std::vector<uint8_t>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

// Parsing runs with exceptions off, so malformed JSON yields a discarded value. That value is not
// an object, so the one check below turns away both bad JSON and valid JSON of another kind, such
// as an array.
std::optional<json> decode_segment(std::string_view segment) {
  auto bytes = util::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  json value = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

void allow_any_origin(HttpResponse& res) { res.set(http::field::access_control_allow_origin, "*"); }

// The status is 400 for every message; a client tells failures apart by the message text, which
// appears both at the top level and inside the errors list.
HttpResponse service_error(const HttpRequest& req, std::string_view message) {
  HttpResponse res{http::status::bad_request, req.version()};
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  allow_any_origin(res);
  json reason = {{"message", message}, {"domain", "global"}, {"reason", "invalid"}};
  res.body() = json{{"error", {{"code", 400}, {"message", message}, {"errors", json::array({reason})}}}}.dump();
  return res;
}

uint64_t wall_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// mu guards the maps, the key list, the hold state and the lifetime; the two request counters are
// atomic and need no lock. The mutex is not recursive, and account, account_by_email,
// verified_claims, new_refresh_token and key each lock it themselves, so none of them may be
// called with mu held. options is set before the server starts and is read without the lock.
struct FakeIdentityProvider::Impl {
  Options options;
  mutable std::mutex mu;
  std::vector<std::pair<std::string, Key>> keys;  // in creation order
  std::set<std::string> published;
  int certs_status = 0;
  std::atomic<int> cert_requests = 0;
  std::map<std::string, Account> accounts;         // by uid
  std::map<std::string, std::string> refreshes;    // refresh token -> uid
  // An entry is removed once a finalize call succeeds; a wrong code leaves it in place, so the
  // client can try again with the same credential.
  std::map<std::string, std::string> mfa_pending;  // pending credential -> uid
  bool hold_refresh = false;
  int pass_before_hold = 0;  // refreshes still answered after holding was switched on
  // Refresh requests waiting for an answer, in order of arrival. Each keeps a copy of its request,
  // because the answer is worked out when the hold ends.
  std::vector<std::pair<HttpRequest, LoopbackHttpServer::Responder>> held;
  uint64_t lifetime = 3600;
  std::atomic<int> refresh_requests = 0;
  std::unique_ptr<LoopbackHttpServer> server;

  // Returns a copy that stays valid after the lock is gone. Accounts created from a custom token
  // have no e-mail, and the empty check keeps a request without one from matching them. If two
  // accounts share an address, the one whose uid sorts first is found.
  std::optional<Account> account_by_email(const std::string& email) {
    std::lock_guard lock(mu);
    for (const auto& [uid, a] : accounts)
      if (!a.email.empty() && a.email == email) return a;
    return std::nullopt;
  }

  std::optional<Account> account(const std::string& uid) {
    std::lock_guard lock(mu);
    auto it = accounts.find(uid);
    return it == accounts.end() ? std::nullopt : std::optional(it->second);
  }

  // The claims of a token signed by one of our keys (signature only; the times are the caller's).
  std::optional<json> verified_claims(const std::string& token) {
    // Finds the two dots that split the token. For "aa.bb.cc", first is 2 and second is 5, so the
    // claims segment starts at 3 and has 5 - 2 - 1 = 2 characters. With no first dot, second
    // becomes npos too and one check covers both cases.
    auto first = token.find('.');
    auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos) return std::nullopt;
    auto header = decode_segment(std::string_view(token).substr(0, first));
    auto claims = decode_segment(std::string_view(token).substr(first + 1, second - first - 1));
    auto sig = util::base64url_decode(std::string_view(token).substr(second + 1));
    if (!header || !claims || !sig || header->value("alg", "") != "RS256") return std::nullopt;
    // The search covers unpublished keys as well, so a token can verify here while its key is
    // absent from GET /certs. Holding a shared_ptr lets the slow verification run outside the
    // lock.
    std::shared_ptr<EVP_PKEY> pkey;
    {
      std::lock_guard lock(mu);
      for (const auto& [kid, k] : keys)
        if (kid == header->value("kid", "")) pkey = k.pkey;
    }
    // The signature is checked against the token's own text up to the second dot, not against the
    // decoded JSON, whose dump could differ in spacing or key order.
    if (!pkey || !verify_rs256(pkey.get(), token.substr(0, second), *sig)) return std::nullopt;
    return claims;
  }

  // Starts from valid_claims and replaces its fixed one-hour expiry with the configured lifetime:
  // a lifetime of 5 gives exp = iat + 5. The lock is dropped after reading the lifetime because
  // mint takes it again.
  std::string id_token(FakeIdentityProvider& self, const Account& a, std::string_view provider, bool second_factor) {
    uint64_t now = wall_now(), life;
    {
      std::lock_guard lock(mu);
      life = lifetime;
    }
    json claims = self.valid_claims(a.uid, now);
    claims["exp"] = now + life;
    json firebase = {{"identities", json::object()}, {"sign_in_provider", provider}};
    if (!a.email.empty()) {
      claims["email"] = a.email;
      claims["email_verified"] = true;
      firebase["identities"]["email"] = json::array({a.email});
    }
    if (!a.display_name.empty()) claims["name"] = a.display_name;
    if (second_factor) firebase["sign_in_second_factor"] = "totp";
    claims["firebase"] = firebase;
    return self.mint(claims);
  }

  // The token is 24 random bytes written as 48 hex digits. Entries are not removed, so a refresh
  // token keeps working for as long as the provider lives.
  std::string new_refresh_token(const std::string& uid) {
    std::string token = util::to_hex(util::secure_random_bytes(24));
    std::lock_guard lock(mu);
    refreshes[token] = uid;
    return token;
  }

  // Each call mints a new identity token and records a new refresh token. expiresIn is sent as
  // decimal text, not as a number.
  json signed_in(FakeIdentityProvider& self, const Account& a, std::string_view provider, bool second_factor) {
    uint64_t life;
    {
      std::lock_guard lock(mu);
      life = lifetime;
    }
    return {{"localId", a.uid},
            {"email", a.email},
            {"displayName", a.display_name},
            {"registered", true},
            {"idToken", id_token(self, a, provider, second_factor)},
            {"refreshToken", new_refresh_token(a.uid)},
            {"expiresIn", std::to_string(life)}};
  }

  // An empty array means the account has no second factor, which is how password sign-in decides
  // whether to finish at once. The "totp-" plus uid id built here is the one the finalize call
  // compares against, so the two must stay in step.
  static json mfa_info(const Account& a) {
    json info = json::array();
    if (!a.phone_number.empty())
      info.push_back({{"mfaEnrollmentId", "phone-" + a.uid},
                      {"displayName", "Phone"},
                      {"enrolledAt", "2026-01-01T00:00:00Z"},
                      {"phoneInfo", a.phone_number}});
    if (!a.totp_secret.empty())
      info.push_back({{"mfaEnrollmentId", "totp-" + a.uid},
                      {"displayName", "Authenticator"},
                      {"enrolledAt", "2026-01-01T00:00:00Z"},
                      {"totpInfo", json::object()}});
    return info;
  }

  static json user_record(const Account& a) {
    json user = {{"localId", a.uid},
                 {"emailVerified", true},
                 {"createdAt", "1767225600000"},
                 {"lastLoginAt", "1767225600000"},
                 {"providerUserInfo", json::array()}};
    if (!a.email.empty()) user["email"] = a.email;
    if (!a.display_name.empty()) user["displayName"] = a.display_name;
    if (!a.password.empty()) {
      user["passwordHash"] = "UkVEQUNURUQ=";
      user["providerUserInfo"].push_back({{"providerId", "password"},
                                          {"email", a.email},
                                          {"federatedId", a.email},
                                          {"rawId", a.email},
                                          {"displayName", a.display_name}});
    }
    if (json info = mfa_info(a); !info.empty()) user["mfaInfo"] = info;
    return user;
  }

  HttpResponse json_answer(const HttpRequest& req, const json& body, http::status status = http::status::ok) {
    HttpResponse res{status, req.version()};
    res.set(http::field::content_type, "application/json; charset=UTF-8");
    allow_any_origin(res);
    res.body() = body.dump();
    return res;
  }

  // The client gets back the refresh token it sent, which stays valid; the new one that signed_in
  // records is left out of the answer. Provider and second factor are derived from the account:
  // one without a password is reported as "custom", one with a TOTP secret as having used its
  // second factor.
  HttpResponse refresh(const HttpRequest& req, FakeIdentityProvider& self) {
    auto form = util::parse_query(req.body());
    std::string uid;
    {
      std::lock_guard lock(mu);
      auto it = refreshes.find(form["refresh_token"]);
      if (form["grant_type"] == "refresh_token" && it != refreshes.end()) uid = it->second;
    }
    auto a = uid.empty() ? std::nullopt : account(uid);
    if (!a) return service_error(req, "INVALID_REFRESH_TOKEN");
    json in = signed_in(self, *a, a->password.empty() ? "custom" : "password", !a->totp_secret.empty());
    return json_answer(req, {{"access_token", in["idToken"]},
                             {"expires_in", in["expiresIn"]},
                             {"token_type", "Bearer"},
                             {"refresh_token", form["refresh_token"]},
                             {"id_token", in["idToken"]},
                             {"user_id", uid},
                             {"project_id", options.project_id}});
  }

  // The Identity Toolkit calls; nothing when `path` is not one of them.
  std::optional<HttpResponse> toolkit(const HttpRequest& req, const std::string& path, FakeIdentityProvider& self) {
    static const std::string v1 = "/identitytoolkit.googleapis.com/v1/accounts:";
    json body = json::parse(req.body(), nullptr, false);
    // A missing or malformed body becomes an empty object, so text answers "" for each field and
    // the calls below end in their usual service errors.
    if (!body.is_object()) body = json::object();
    // contains is checked first because operator[] on a non-const JSON object would insert a null
    // under a missing key.
    auto text = [&](const char* key) {
      return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };

    if (path == v1 + "signInWithPassword") {
      auto a = account_by_email(text("email"));
      // An unknown address, an account without a password and a wrong password give the same
      // answer. Without the empty check, a request that leaves out the password would match an
      // account that has none.
      if (!a || a->password.empty() || a->password != text("password"))
        return service_error(req, "INVALID_LOGIN_CREDENTIALS");
      json info = mfa_info(*a);
      if (info.empty()) return json_answer(req, signed_in(self, *a, "password", false));
      // Password accepted but a factor remains: no tokens are issued yet, just a random credential
      // that ties the later finalize call to this account.
      std::string pending = util::to_hex(util::secure_random_bytes(16));
      {
        std::lock_guard lock(mu);
        mfa_pending[pending] = a->uid;
      }
      return json_answer(req, {{"localId", a->uid},
                               {"email", a->email},
                               {"displayName", a->display_name},
                               {"mfaPendingCredential", pending},
                               {"mfaInfo", info}});
    }
    if (path == "/identitytoolkit.googleapis.com/v2/accounts/mfaSignIn:finalize") {
      std::string uid;
      {
        std::lock_guard lock(mu);
        auto it = mfa_pending.find(text("mfaPendingCredential"));
        if (it != mfa_pending.end()) uid = it->second;
      }
      auto a = uid.empty() ? std::nullopt : account(uid);
      if (!a) return service_error(req, "INVALID_MFA_PENDING_CREDENTIAL");
      std::string code = body.contains("totpVerificationInfo") && body["totpVerificationInfo"].is_object()
                             ? body["totpVerificationInfo"].value("verificationCode", "")
                             : "";
      uint64_t now = wall_now();
      bool matches = false;
      // Accepts the code of the previous, current and next 30-second step. At now = 100 the times
      // 70, 100 and 130 fall in steps 2, 3 and 4.
      for (uint64_t t : {now - 30, now, now + 30}) matches = matches || (code == totp_code(a->totp_secret, t));
      // An account with just a phone number also gets a pending credential from password sign-in,
      // but it is refused here because it has no TOTP secret.
      if (a->totp_secret.empty() || text("mfaEnrollmentId") != "totp-" + a->uid || !matches)
        return service_error(req, "INVALID_VERIFICATION_CODE");
      {
        std::lock_guard lock(mu);
        mfa_pending.erase(text("mfaPendingCredential"));
      }
      json in = signed_in(self, *a, "password", true);
      return json_answer(req, {{"idToken", in["idToken"]}, {"refreshToken", in["refreshToken"]}});
    }
    if (path == v1 + "signInWithCustomToken") {
      auto claims = verified_claims(text("token"));
      // On a missing key operator[] inserts a null, which is not a string, so a token without a
      // uid is refused. The token's expiry plays no part in this check.
      if (!claims || !(*claims)["uid"].is_string() || (*claims)["uid"].get<std::string>().empty())
        return service_error(req, "INVALID_CUSTOM_TOKEN");
      std::string uid = (*claims)["uid"];
      bool is_new = false;
      {
        std::lock_guard lock(mu);
        // emplace leaves an existing account untouched, so a known uid signs in with its stored
        // e-mail and name. second is true just when the account was created here, which becomes
        // isNewUser.
        is_new = accounts.emplace(uid, Account{.uid = uid}).second;
      }
      json in = signed_in(self, *account(uid), "custom", false);
      in["isNewUser"] = is_new;
      return json_answer(req, in);
    }
    if (path == v1 + "lookup") {
      auto claims = verified_claims(text("idToken"));
      auto a = claims && (*claims)["sub"].is_string() ? account((*claims)["sub"]) : std::nullopt;
      // When the claims are missing a is empty too, so !a has to come first to keep claims from
      // being dereferenced. A token without exp counts as expired at 0; one whose exp equals the
      // current second still passes.
      if (!a || (*claims).value("exp", uint64_t{0}) < wall_now()) return service_error(req, "INVALID_ID_TOKEN");
      return json_answer(
          req, {{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", json::array({user_record(*a)})}});
    }
    return std::nullopt;
  }

  // Takes the responder by value so it can be moved into held and called later. Paths are compared
  // here without their query string, so a toolkit call with parameters after "?" still matches.
  void serve(const HttpRequest& req, LoopbackHttpServer::Responder respond, FakeIdentityProvider& self) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::options) {
      HttpResponse res{http::status::no_content, req.version()};
      allow_any_origin(res);
      res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
      // Repeats whatever headers the browser asked for, so its preflight passes without a list to
      // maintain here.
      res.set(http::field::access_control_allow_headers, req[http::field::access_control_request_headers]);
      res.set(http::field::access_control_max_age, "600");
      return respond(std::move(res));
    }
    if (req.method() == http::verb::post && path == "/securetoken.googleapis.com/v1/token") {
      // Counted before the hold check, so requests still waiting for an answer are included in
      // refresh_requests.
      ++refresh_requests;
      {
        std::lock_guard lock(mu);
        // With pass = 2, the first two refreshes lower the count to 0 and are answered; the third
        // finds 0 and is held. The lock ends before refresh is called, since refresh takes it
        // again.
        if (hold_refresh && pass_before_hold > 0) {
          --pass_before_hold;
        } else if (hold_refresh) {
          held.emplace_back(req, std::move(respond));
          return;
        }
      }
      return respond(refresh(req, self));
    }
    if (req.method() == http::verb::post && path == "/_fake/tokens") {
      json body = json::parse(req.body(), nullptr, false);
      if (!body.is_object()) return respond(service_error(req, "the body must be a JSON object"));
      auto number = [&](const char* key) { return body.contains(key) && body[key].is_number_unsigned(); };
      // All fields are checked before any is applied, so a rejected body changes nothing. Counts
      // must be unsigned JSON integers, which excludes negative and fractional numbers. An empty
      // object is valid and simply reads the counter.
      if ((body.contains("lifetime") && !number("lifetime")) || (body.contains("pass") && !number("pass")) ||
          (body.contains("hold_refresh") && !body["hold_refresh"].is_boolean()))
        return respond(service_error(req, "lifetime and pass are counts, hold_refresh a bool"));
      if (number("lifetime")) self.set_token_lifetime(body["lifetime"].get<uint64_t>());
      // pass takes effect only together with hold_refresh; sent alone it passes the check and is
      // ignored.
      if (body.contains("hold_refresh"))
        self.hold_refreshes(body["hold_refresh"].get<bool>(), number("pass") ? body["pass"].get<int>() : 0);
      return respond(json_answer(req, {{"refresh_requests", refresh_requests.load()}}));
    }
    if (req.method() == http::verb::post && path == "/accounts") {
      json body = json::parse(req.body(), nullptr, false);
      auto text = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
      };
      // Filled by position, so the order must follow the fields of Account. They are all strings,
      // and a swapped pair would still compile.
      Account a{text("uid"),         text("email"),      text("password"),
                text("displayName"), text("totpSecret"), text("phoneNumber")};
      if (a.uid.empty() || a.email.empty() || a.password.empty())
        return respond(service_error(req, "uid, email and password are required"));
      self.add_account(a);
      return respond(json_answer(req, {{"uid", a.uid}}, http::status::created));
    }
    if (req.method() == http::verb::post) {
      if (auto answer = toolkit(req, path, self)) return respond(std::move(*answer));
    }
    respond(answer(req, self));
  }

  // The id must be one that add_key has returned; any other ends the process through die.
  Key key(const std::string& kid) const {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : keys)
      if (k == kid) return v;
    die("lookup of an unknown key id");
  }

  // Compares the whole target, query string included, so "/certs?x=1" answers 404, unlike the
  // paths matched in serve.
  HttpResponse answer(const HttpRequest& req, FakeIdentityProvider& self) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=UTF-8");
    std::string target(req.target());
    if (req.method() == http::verb::get && target == "/certs") {
      ++cert_requests;
      std::lock_guard lock(mu);
      if (certs_status) {
        res.result(static_cast<http::status>(certs_status));
        res.body() = R"({"error":"unavailable"})";
      } else {
        json map = json::object();
        for (const auto& [kid, k] : keys)
          if (published.count(kid)) map[kid] = k.cert_pem;
        res.set(http::field::cache_control, "public, max-age=3600");
        res.body() = map.dump();
      }
    } else if (req.method() == http::verb::post && target == "/mint") {
      json body = json::parse(req.body(), nullptr, false);
      // Fields of the wrong JSON type make the library throw; the handler below turns that into a
      // 400 carrying the exception's text.
      try {
        if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
        json claims =
            body.contains("sub") ? self.valid_claims(body["sub"].get<std::string>(), wall_now()) : json::object();
        // update replaces whole top-level values and does not merge nested objects. {"sub": "u1",
        // "claims": {"exp": 1}} gives a valid set for u1 except that it has expired.
        if (body.contains("claims")) claims.update(body["claims"]);
        json header = {{"alg", "RS256"}, {"kid", self.default_kid()}, {"typ", "JWT"}};
        if (body.contains("header")) header.update(body["header"]);
        std::string alg = header.value("alg", "");
        std::string token;
        // The algorithm comes from the header after the caller's changes. For RS256, signing_kid
        // may name a different key than the header's kid, which yields a token whose signature
        // does not fit the key it points to.
        if (alg == "RS256")
          token = self.mint(header, claims, body.value("signing_kid", header.value("kid", self.default_kid())));
        else if (alg == "HS256")
          token = mint_hs256(header, claims, body.value("secret", "fake-secret"));
        else
          token = mint_unsigned(header, claims);
        res.set(http::field::content_type, "text/plain; charset=UTF-8");
        res.body() = token;
      } catch (const std::exception& e) {
        res.result(http::status::bad_request);
        res.body() = json{{"error", e.what()}}.dump();
      }
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error":"not found"})";
    }
    return res;
  }
};

FakeIdentityProvider::FakeIdentityProvider() : FakeIdentityProvider(Options{}) {}

FakeIdentityProvider::FakeIdentityProvider(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Must come before the server starts: tokens for incoming requests are signed with the first
  // key.
  add_key(true);
  impl_->server = std::make_unique<LoopbackHttpServer>(
      impl_->options.port, LoopbackHttpServer::DeferredHandler([this](const HttpRequest& req, auto respond) {
        impl_->serve(req, std::move(respond), *this);
      }));
}

// Held responders are dropped without an answer before the server goes. The server is then ended
// while the rest of Impl still exists, because its handler uses that state.
FakeIdentityProvider::~FakeIdentityProvider() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->held.clear();  // their connections end with the server
  }
  impl_->server.reset();
}

std::string FakeIdentityProvider::url() const { return impl_->server->url(); }

std::string FakeIdentityProvider::certs_url() const { return url() + "/certs"; }

// Reads the server's URL for the certificate address, so it needs a running server; valid_claims
// depends on it for the same reason.
config::IdentityConfig FakeIdentityProvider::identity() const {
  return {impl_->options.project_id, impl_->options.issuer_origin, certs_url()};
}

json FakeIdentityProvider::config_overlay() const {
  auto id = identity();
  return {{"identity",
           {{"project_id", id.project_id},
            {"issuer_origin", id.issuer_origin},
            {"certs_url", id.certs_url},
            {"auth_emulator_origin", url()}}}};
}

void FakeIdentityProvider::add_account(Account account) {
  std::lock_guard lock(impl_->mu);
  // std::move is just a cast here: the map key is copied from account.uid before the assignment
  // moves the account's contents. An existing account is replaced whole, while refresh tokens
  // already issued for its uid keep working.
  impl_->accounts[account.uid] = std::move(account);
}

// Ending the hold swaps the waiting requests out under the lock and answers them after releasing
// it, since refresh locks again. They are answered in arrival order, with tokens whose times and
// lifetime are those of the release, not of the request.
void FakeIdentityProvider::hold_refreshes(bool hold, int pass) {
  std::vector<std::pair<HttpRequest, LoopbackHttpServer::Responder>> release;
  {
    std::lock_guard lock(impl_->mu);
    impl_->hold_refresh = hold;
    impl_->pass_before_hold = hold ? pass : 0;
    if (!hold) release.swap(impl_->held);
  }
  for (auto& [req, respond] : release) respond(impl_->refresh(req, *this));
}

void FakeIdentityProvider::set_token_lifetime(uint64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = seconds;
}

int FakeIdentityProvider::refresh_requests() const { return impl_->refresh_requests; }

std::string FakeIdentityProvider::totp_code(std::string_view secret, uint64_t unix_seconds) {
  uint64_t counter = unix_seconds / 30;
  unsigned char msg[8];
  // Writes the step number as eight bytes, most significant first. For 59 seconds the counter is
  // 1, so the message is seven zero bytes followed by 0x01.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len);
  // A SHA-1 MAC has 20 bytes, and the low four bits of the last one choose an offset from 0 to 15,
  // so the four bytes read next end at index 18 at most. The 0x7f mask clears the top bit and
  // keeps the value within 31 bits.
  int offset = mac[len - 1] & 0x0f;
  uint32_t value = ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  char out[8];
  // Keeps the last six decimal digits with leading zeros: 1094287082 gives "287082" and 7000042
  // gives "000042".
  std::snprintf(out, sizeof out, "%06u", value % 1000000u);
  return out;
}

std::string FakeIdentityProvider::default_kid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys.front().first;
}

// Ids count up from "fake-key-1". The key and its published mark are added under one lock, so GET
// /certs cannot see one without the other. An unpublished key can already sign but stays out of
// the map until publish is called.
std::string FakeIdentityProvider::add_key(bool published) {
  std::string kid;
  {
    std::lock_guard lock(impl_->mu);
    kid = "fake-key-" + std::to_string(impl_->keys.size() + 1);
  }
  Key key = make_key(kid);  // slow: outside the lock
  std::lock_guard lock(impl_->mu);
  impl_->keys.emplace_back(kid, std::move(key));
  if (published) impl_->published.insert(kid);
  return kid;
}

void FakeIdentityProvider::publish(const std::string& kid) {
  std::lock_guard lock(impl_->mu);
  // GET /certs walks the key list and checks this set, so an id without a key adds nothing to the
  // map.
  impl_->published.insert(kid);
}

void FakeIdentityProvider::set_certs_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->certs_status = status;
}

int FakeIdentityProvider::cert_requests() const { return impl_->cert_requests; }

json FakeIdentityProvider::valid_claims(std::string_view user_id, uint64_t now) const {
  auto id = identity();
  return {{"iss", id.expected_issuer()},
          {"aud", id.project_id},
          {"auth_time", now},
          {"user_id", user_id},
          {"sub", user_id},
          {"iat", now},
          {"exp", now + 3600}};
}

std::string FakeIdentityProvider::mint(const json& claims) const {
  return mint({{"alg", "RS256"}, {"kid", default_kid()}, {"typ", "JWT"}}, claims, default_kid());
}

// The header's kid is written as given and is not compared with signing_kid, so a test can claim
// one key and sign with another.
std::string FakeIdentityProvider::mint(const json& header, const json& claims, const std::string& signing_kid) const {
  std::string input = signing_input(header, claims);
  return input + "." + sign_rs256(impl_->key(signing_kid).pkey.get(), input);
}

// The header is not inspected, so the caller has to put "HS256" in alg for the token to describe
// its own signature.
std::string FakeIdentityProvider::mint_hs256(const json& header, const json& claims, std::string_view secret) {
  std::string input = signing_input(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + util::base64url_encode(std::span<const uint8_t>(mac, len));
}

std::string FakeIdentityProvider::mint_unsigned(const json& header, const json& claims) {
  // The trailing dot keeps the three-part token shape, with an empty signature part.
  return signing_input(header, claims) + ".";
}

}  // namespace corvale::fakes
