// Sign-in and the session commands as the pages reach them: over the loopback bridge, with
// CORVALE_CONFIG pointing the identity provider and the web back end at the fakes.
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/desktop_auth.h"
#include "config/app_config.h"
#include "fakes/fake_exchange.h"
#include "fakes/fake_identity.h"
#include "identity/user_session.h"
#include "native/launcher.h"
#include "net/http_client.h"
#include "setup.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The configuration is read once per process, so the fakes it names live as long as the process.
struct Fakes {
  fakes::FakeIdentityProvider idp;
  fakes::FakeExchangeServer exchange{{.port = 0, .custom_token = "custom-token-from-fake"}};
  testing::TempDir dir;
  // True only when the loaded configuration names both fakes; REQUIRE_FAKE_CONFIG and TearDown
  // read it before they touch anything shared.
  bool configured = false;
};

// The first call builds the fakes, writes their merged overlays to one file, points CORVALE_CONFIG
// at it and only then loads the configuration. Later calls return the same object, so request
// counts and scripted replies carry over from one test to the next.
Fakes& shared_fakes() {
  static Fakes* f = [] {
    auto* f = new Fakes;  // never destroyed: the process configuration points at it until exit
    json overlay = f->idp.config_overlay();
    // A top-level key present in both overlays ends up with the exchange's value, because update
    // replaces rather than merges.
    overlay.update(f->exchange.config_overlay());
    auto path = f->dir.path() / "config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // configuration is read.
    std::ofstream(path) << overlay.dump();
    ::setenv("CORVALE_CONFIG", path.c_str(), 1);
    auto loaded = config::process_config();
    // If something loaded the configuration earlier, its addresses are not those of the fakes. The
    // flag then stays false and the tests skip instead of reaching another server.
    f->configured =
        loaded && (*loaded)->backend_origin == f->exchange.url() && (*loaded)->identity.certs_url == f->idp.certs_url();
    return f;
  }();
  return *f;
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, which must be
// the test body or SetUp itself.
#define REQUIRE_FAKE_CONFIG()                                                                  \
  if (!shared_fakes().configured)                                                              \
  GTEST_SKIP() << "the process configuration was loaded before this test set CORVALE_CONFIG; " \
                  "run it in a process of its own (ctest does)"

// The configure callback makes a new UserSession when it runs, so sign-in state does not leak
// between apps although the fakes are shared.
testing::TestAppOptions bridged() {
  testing::TestAppOptions o;
  o.bridge = true;
  o.configure = [](host::Builder& b) { b.manage(std::make_shared<corvale::user_session::UserSession>()); };
  return o;
}

TEST(SigninBridge, SetCurrentUserVerifiesTheTokenForThatUser) {
  REQUIRE_FAKE_CONFIG();
  auto& idp = shared_fakes().idp;
  testing::TestApp t(bridged());
  auto c = t.client();
  auto now = static_cast<uint64_t>(std::time(nullptr));

  // An HMAC token is refused before any certificate is fetched.
  int fetches = idp.cert_requests();
  // The request count is compared with a reading taken just before, since the shared provider may
  // already have served certificates to another test.
  auto hs =
      c.invoke("set_current_user", {{"userId", "A"},
                                    {"authToken", fakes::FakeIdentityProvider::mint_hs256(
                                                      {{"alg", "HS256"}, {"kid", idp.default_kid()}, {"typ", "JWT"}},
                                                      idp.valid_claims("A", now), "secret")}});
  ASSERT_FALSE(hs);
  EXPECT_TRUE(hs.error().message.starts_with("Authentication failed: Token validation failed: ")) << hs.error().message;
  EXPECT_EQ(idp.cert_requests(), fetches);

  EXPECT_EQ(c.invoke("set_current_user", {{"userId", "A"}, {"authToken", idp.mint(idp.valid_claims("A", now))}}),
            json(nullptr));
  EXPECT_EQ(c.invoke("get_current_user"), json("A"));
  // A properly signed token is not enough: its subject must also be the user named in the call.
  // The refusal leaves A signed in, as the next check shows.
  EXPECT_EQ(c.invoke("set_current_user", {{"userId", "A"}, {"authToken", idp.mint(idp.valid_claims("B", now))}}),
            fail("Authentication failed: Token user ID mismatch: expected A, got B"));
  EXPECT_EQ(c.invoke("get_current_user"), json("A"));
}

TEST(SigninBridge, LogoutAndContextsWhileSignedOut) {
  REQUIRE_FAKE_CONFIG();
  testing::TestApp t(bridged());
  auto c = t.client();
  EXPECT_EQ(c.invoke("begin_logout"), json::parse(R"({"userId": null, "ticket": 1})"));
  EXPECT_EQ(c.invoke("commit_logout", {{"ticket", 1}}), json(nullptr));
  // Committing the same ticket again gives the same answer, so a page may repeat the call.
  EXPECT_EQ(c.invoke("commit_logout", {{"ticket", 1}}), json(nullptr));
  EXPECT_EQ(c.invoke("get_operation_context"), fail("Authentication required: No active user"));

  auto now = static_cast<uint64_t>(std::time(nullptr));
  auto& idp = shared_fakes().idp;
  ASSERT_EQ(c.invoke("set_current_user", {{"userId", "C"}, {"authToken", idp.mint(idp.valid_claims("C", now))}}),
            json(nullptr));
  auto session = t.app().try_state<corvale::user_session::UserSession>();
  // The recording is begun on the app's own session object, and its context then travels through
  // the bridge as JSON.
  auto recording = session->begin_recording_internal(true);
  ASSERT_TRUE(recording);
  json context = json(recording->to_json());
  EXPECT_EQ(c.invoke("validate_operation_context", {{"context", context}}), json(true));
  // Only userGeneration changes; the operation id still matches, so this one difference is what
  // makes the context invalid.
  context["userGeneration"] = context["userGeneration"].get<uint64_t>() + 1;
  EXPECT_EQ(c.invoke("validate_operation_context", {{"context", context}}), json(false));
}

class BrowserSigninBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FAKE_CONFIG();
    t = std::make_unique<testing::TestApp>(bridged());
    native::install_launcher(t->app());
  }
  // The exchange outlives the test, so a reply scripted here, such as the 500, is replaced before
  // the next one. The guard is needed because TearDown also runs after SetUp has skipped.
  void TearDown() override {
    if (shared_fakes().configured) shared_fakes().exchange.script_reply(0, "");
  }

  // The url stays empty if no page was opened in time, so tests check it first. The future comes
  // from std::async, so destroying it blocks until the command has returned.
  struct Waiting {
    std::future<Result<json>> answer;
    std::string url;
  };

  // The command answers only when the sign-in ends, so it runs on its own thread while this one
  // polls for the opened page, for at most 500 × 10 ms = 5 s of sleeping.
  Waiting start() {
    auto c = t->client();
    // Counted before the command starts: pages opened earlier stay in the list, and a second
    // sign-in in the same test must not pick up the first one's address.
    size_t before = c.sim("opened").value_or(json::array()).size();
    Waiting w;
    // With std::launch::async the call starts at once; a deferred call would not run until get(),
    // and the page would never open.
    w.answer = std::async(std::launch::async, [c] { return c.invoke("start_browser_signin", {{"email", nullptr}}); });
    for (int i = 0; i < 500; ++i) {
      auto opened = c.sim("opened");
      if (opened && opened->size() > before) {
        w.url = opened->back()["what"];
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return w;
  }

  // Turns a wait of more than 10 s into an ordinary failure. get() empties the future, so call
  // this once for each Waiting.
  static Result<json> finish(Waiting& w) {
    if (w.answer.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return w.answer.get();
  }

  std::unique_ptr<testing::TestApp> t;
};

TEST_F(BrowserSigninBridge, OpensTheSigninPageAndAnswersTheExchangeFailure) {
  auto w = start();
  std::smatch m;
  // The dots of the server address are escaped to match literally. The only capture group is the
  // port of the local listener, which the test then calls directly.
  std::regex shape(std::regex_replace(shared_fakes().exchange.url(), std::regex(R"([.])"), R"(\.)") +
                   R"(/auth/desktop-signin\?port=(\d+)&state=[A-Za-z0-9_-]{43}&code_challenge=[A-Za-z0-9_-]{43})");
  ASSERT_TRUE(std::regex_match(w.url, m, shape)) << w.url;
  std::string listener = "http://127.0.0.1:" + m[1].str();

  auto http = net::make_curl_client();
  net::HttpRequest icon;
  // A request for another path gets a 404 and does not use up the sign-in, which still completes
  // further down.
  icon.url = listener + "/favicon.ico";
  auto answer = http->send(icon);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "<!doctype html><html><body>Not found</body></html>");

  // The browser goes through the sign-in page and back; the exchange then fails.
  shared_fakes().exchange.script_reply(500, "{}");
  net::HttpRequest page;
  page.url = w.url;
  // One redirect is allowed, enough to get from the sign-in page back to the listener. The browser
  // sees 200 even though the exchange fails; the error goes to the waiting command.
  page.max_redirects = 1;
  auto shown = http->send(page);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(finish(w), fail("Sign-in verification failed (HTTP 500). Please try again."));
}

TEST_F(BrowserSigninBridge, AnswersTheCustomTokenOrTheCancellation) {
  // Hidden first, so that the visibility check below proves the finished sign-in brought the
  // window back.
  ASSERT_TRUE(t->app().window("main")->hide());
  auto w = start();
  ASSERT_FALSE(w.url.empty());
  net::HttpRequest page;
  page.url = w.url;
  page.max_redirects = 1;
  ASSERT_TRUE(net::make_curl_client()->send(page));
  EXPECT_EQ(finish(w), json("custom-token-from-fake"));
  EXPECT_TRUE(t->app().window("main")->is_visible());

  auto cancelled = start();
  ASSERT_FALSE(cancelled.url.empty());
  // The cancelling call itself answers null; the waiting start_browser_signin is the one that
  // reports the cancellation.
  EXPECT_EQ(t->client().invoke("cancel_browser_signin"), json(nullptr));
  EXPECT_EQ(finish(cancelled), fail("Browser sign-in was cancelled."));
}

// Quitting while the browser sign-in waits for the browser: the exit cancels the wait, which would
// otherwise hold the task pool, and with it the program, for up to 300 s.
TEST_F(BrowserSigninBridge, QuittingEndsAPendingSigninAtOnce) {
  auto options = bridged();
  options.on_run_event = [](host::App& app, host::RunEvent& event) {  // as the program's start-up does
    if (event.kind == host::RunEventKind::Exit) setup::end_work(app);
  };
  // Replaces the app from SetUp, which has no exit handler. The new app is built before the old
  // one is destroyed, and the launcher has to be installed again on it.
  t = std::make_unique<testing::TestApp>(options);
  native::install_launcher(t->app());
  auto w = start();
  ASSERT_FALSE(w.url.empty());
  const auto began = std::chrono::steady_clock::now();
  // Destroying the app stands for quitting. The 10 s limit is far below the 300 s wait, so passing
  // shows that the wait was cut short.
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the exit waited for the browser";
  EXPECT_EQ(w.answer.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvale
