/*
 * Exercises browser sign-in from its pieces up to the complete flow against a local fake backend.
 * The first group feeds fixed input to the pure helpers: challenge, sign-in URL, request line,
 * pages and exchange reply. The second group runs `start_browser_signin` on its own thread, takes
 * port and state from the URL handed to the fake launcher, then plays the browser over raw
 * loopback sockets. A callback with the right state leads to the code exchange, whose outcome
 * arrives through the future. The sign-in in progress is shared by the whole process, so a new
 * start or a cancel ends an earlier wait.
 */
#include "commands/desktop_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_exchange.h"
#include "native/launcher.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace corvale::commands::desktop_auth {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- pieces

TEST(DesktopAuth, ChallengeIsTheS256OfTheVerifier) {
  // The example pair of the PKCE standard.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters without padding. The
  // later checks on state, challenge and verifier expect the same length.
  auto a = random_base64url(32), b = random_base64url(32);
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// The address is trimmed before it is encoded, and one that is absent or blank leaves the
// parameter out altogether. Inside the address "+" has to become %2B, since a form decoder would
// read a bare plus as a space.
TEST(DesktopAuth, SigninUrl) {
  const std::string base = "https://app.example/auth/desktop-signin?port=4711&state=st-_~.&code_challenge=ch";
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, base},
      {"", base},
      {"  \t ", base},
      {"  dr.who+1@clinic.example ", base + "&email=dr.who%2B1%40clinic.example"},
      {"é ü", base + "&email=%C3%A9%20%C3%BC"},
  };
  for (const auto& [email, url] : cases)
    EXPECT_EQ(build_signin_url("https://app.example", 4711, "st-_~.", "ch", email), url) << email.value_or("(none)");
}

// Pins what counts as a callback: method and path match exactly, and both values must be non-empty
// after decoding. A line that gives nullopt here is one the listener answers with 404 while it
// goes on waiting. Of repeated keys the last non-empty value wins, so `code=one&code=two` gives
// "two".
TEST(DesktopAuth, CallbackRequestLines) {
  using C = std::optional<Callback>;
  const std::pair<std::string_view, C> cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", Callback{"abc", "xyz"}},
      {"GET   /callback?state=xyz&code=abc", Callback{"abc", "xyz"}},
      {"GET /callback?code=one&code=two&state=s HTTP/1.1", Callback{"two", "s"}},
      {"GET /callback?code=one&code=&state=s HTTP/1.1", Callback{"one", "s"}},  // empty does not replace
      {"GET /callback?code&x=1&code=c&state=s HTTP/1.1", Callback{"c", "s"}},   // piece without "=" skipped
      {"GET /callback?code=a+b&state=s%2Fx%3D%3d HTTP/1.1", Callback{"a+b", "s/x=="}},
      {"GET /callback?code=%zz&state=s", Callback{"%zz", "s"}},  // not an escape: kept as it is
      {"GET /callback?code=%C3%A9&state=s", Callback{"\xC3\xA9", "s"}},
      {"GET /callback?code=%FF&state=s HTTP/1.1", std::nullopt},  // not UTF-8 once decoded
      {"GET /callback?code=&state=s HTTP/1.1", std::nullopt},
      {"GET /callback?code=c&state= HTTP/1.1", std::nullopt},
      {"GET /callback?code=c HTTP/1.1", std::nullopt},
      {"GET /callback?Code=c&state=s HTTP/1.1", std::nullopt},
      {"GET /callback?c%6Fde=c&state=s HTTP/1.1", std::nullopt},  // keys are compared undecoded
      {"GET /callback HTTP/1.1", std::nullopt},
      {"GET /callback/?code=c&state=s HTTP/1.1", std::nullopt},
      {"GET /favicon.ico HTTP/1.1", std::nullopt},
      {"POST /callback?code=c&state=s HTTP/1.1", std::nullopt},
      {"get /callback?code=c&state=s HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(parse_callback_query(line), expected) << line;
}

TEST(DesktopAuth, AnswerPages) {
  // Content-Length counts the bytes of the body alone: the not-found page is 50 bytes long. Its
  // value and the blank line before the body have to agree with what is sent, or a browser would
  // cut the page short or wait for more.
  EXPECT_EQ(format_http_response("404 Not Found", kNotFoundBody),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 50\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html><html><body>Not found</body></html>");
  // Both pages share one frame and differ in heading and paragraph, so the loop checks the start
  // and the end of the page and leaves most of the style sheet free to change.
  for (const auto& [page, heading, paragraph] :
       {std::tuple{success_page(), "Signed in to Corvale", "You can close this tab and return to Corvale Desktop."},
        std::tuple{failure_page(), "Sign-in could not be verified",
                   "Please close this tab and try signing in again from Corvale Desktop."}}) {
    EXPECT_TRUE(
        page.starts_with("<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\" />\n"
                         "    <title>Corvale Desktop</title>\n    <style>\n"));
    EXPECT_NE(page.find(fmt::format("  <body>\n    <div class=\"card\">\n      <h1>{}</h1>\n      <p>{}</p>\n    "
                                    "</div>\n  </body>\n</html>",
                                    heading, paragraph)),
              std::string::npos);
    EXPECT_NE(page.find("background: #1e1e1e"), std::string::npos);
  }
}

// A token made of blanks is refused like an empty one, yet a token with blanks around it is passed
// on untouched. Unknown keys are ignored, while a repeated `customToken` is an error instead of
// the last one winning.
TEST(DesktopAuth, ExchangeReplies) {
  const std::pair<std::string_view, Result<std::string>> cases[] = {
      {R"({"customToken":" tok "})", std::string(" tok ")},  // answered untrimmed
      {R"({"customToken":"t","other":1})", std::string("t")},
      {R"({"customToken":"  \t"})", fail("Sign-in response did not include an authentication token.")},
      {R"({"customToken":""})", fail("Sign-in response did not include an authentication token.")},
      {R"({})", fail("Invalid sign-in response from server: missing field `customToken`")},
      {R"({"customToken":5})",
       fail("Invalid sign-in response from server: invalid type: integer `5`, expected a string")},
      {R"({"customToken":"a","customToken":"b"})",
       fail("Invalid sign-in response from server: duplicate field `customToken`")},
      {R"(["t"])",
       fail("Invalid sign-in response from server: invalid type: sequence, expected struct ExchangeResponse")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_exchange_response(body), expected) << body;
  // For text that is not JSON just the prefix is fixed; the rest of the message comes from the
  // parser.
  auto garbled = read_exchange_response("<html>");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message.starts_with("Invalid sign-in response from server: ")) << garbled.error().message;
}

// ---------------------------------------------------------------- the whole sign-in

// One raw exchange with the listener, as a browser would make it; answers what came back.
std::string send_raw(uint16_t port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A refused connection is answered as text, so a test can compare it like a reply and tell a
  // closed listener from one that hangs up without a word, which gives "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The sending side is already shut, so the listener sees the end of the input. Reading goes on
  // until the listener closes, which means that a reply left open would block here. A receive
  // error ends the loop too and leaves whatever arrived before it.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string get(uint16_t port, std::string_view target) {
  return send_raw(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port));
}

// Splits the part after "?" into keys and values without decoding them: `u?port=4711&state=ab`
// gives port "4711" and state "ab". That suffices for port, state and challenge, which are digits
// or base64url. A later duplicate replaces an earlier one.
std::map<std::string, std::string> query(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string_view rest = std::string_view(url).substr(url.find('?') + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    out[std::string(piece.substr(0, piece.find('=')))] = std::string(piece.substr(piece.find('=') + 1));
    // Needed to end the loop: npos + 1 wraps to 0, so removing that prefix would leave the last
    // piece in place forever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Holds the fake backend, the fake launcher and the counter that a sign-in thread uses. `start`
// gives a `Running` with what the browser would know, the test sends requests to its port, and
// `finish` collects the answer.
class BrowserSignin : public ::testing::Test {
 protected:
  // Port 0 and an empty URL mean that no browser was opened in time, so tests assert on one of
  // them before going on. Destroying a future made by `std::async` waits for its thread, so a
  // `Running` local to a test ends before the fixture members that thread uses.
  struct Running {
    std::future<Result<std::string>> result;
    std::string url;
    uint16_t port = 0;
    std::string state;
  };

  SigninOptions options() {
    SigninOptions o;
    o.backend_origin = exchange.url();
    o.opener = launcher;
    o.http = net::make_curl_client();
    // Captures the fixture and may run on the sign-in thread, hence the atomic counter.
    o.bring_forward = [this] { ++brought_forward; };
    return o;
  }

  // Starts a sign-in on a thread of its own and waits until it opened the browser.
  Running start(SigninOptions o, std::optional<std::string> email = std::nullopt) {
    // Counting first lets a second start in the same test wait for its own record instead of
    // taking the one left by the first.
    size_t before = launcher->records().size();
    Running r;
    // Options and address are copied into the thread, so the caller's own may go out of scope.
    r.result = std::async(std::launch::async, [o, email] { return start_browser_signin(o, email); });
    // Polls for up to 5 s (500 times 10 ms).
    for (int i = 0; i < 500 && launcher->records().size() == before; ++i) std::this_thread::sleep_for(10ms);
    auto records = launcher->records();
    if (records.size() == before) return r;
    r.url = records.back().url;
    auto q = query(r.url);
    // `stoi` throws when the URL has no port, which fails the test at once.
    r.port = static_cast<uint16_t>(std::stoi(q["port"]));
    r.state = q["state"];
    return r;
  }

  // The wait is bounded so that a sign-in that hangs shows up as "no answer". `get` empties the
  // future, so this may succeed once per `Running`.
  static Result<std::string> finish(Running& r, std::chrono::seconds timeout = 10s) {
    if (r.result.wait_for(timeout) != std::future_status::ready) return fail("no answer");
    return r.result.get();
  }

  std::string callback(const Running& r, std::string_view code = "the-code") {
    return get(r.port, fmt::format("/callback?code={}&state={}", code, r.state));
  }

  // Port 0 lets the system choose a free one; `exchange.url()` then gives the real address.
  fakes::FakeExchangeServer exchange{{.port = 0, .custom_token = "custom-token-1"}};
  std::shared_ptr<native::SimLauncher> launcher = std::make_shared<native::SimLauncher>();
  std::atomic<int> brought_forward = 0;
};

TEST_F(BrowserSignin, ThroughTheSigninPageWithPkce) {
  auto r = start(options(), "  dr@clinic.example ");
  ASSERT_FALSE(r.url.empty());
  auto q = query(r.url);
  EXPECT_TRUE(r.url.starts_with(exchange.url() + "/auth/desktop-signin?port="));
  EXPECT_EQ(r.state.size(), 43u);
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // The method is not announced in the URL, so the page has to assume S256.
  EXPECT_FALSE(q.contains("code_challenge_method"));

  // The browser opens the page, which signs the user in and sends it back to the listener.
  net::HttpRequest page;
  page.url = r.url;
  // One redirect is what the flow needs: from the sign-in page to the local listener. More hops
  // would fail the request.
  page.max_redirects = 1;
  auto shown = net::make_curl_client()->send(page);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, success_page());
  EXPECT_EQ(shown->header("Cache-Control"), "no-store");

  EXPECT_EQ(finish(r), std::string("custom-token-1"));  // the fake checked the verifier against the challenge
  EXPECT_EQ(exchange.last_email(), "dr@clinic.example");
  ASSERT_EQ(exchange.exchanges().size(), 1u);
  EXPECT_EQ(exchange.exchanges()[0].content_type, "application/json");
  auto sent = nlohmann::json::parse(exchange.exchanges()[0].body);
  // Two fields go out, the code and the verifier. The state stays between browser and listener.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent["codeVerifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(brought_forward, 1);
}

// All requests go to the same sign-in in turn, so each later answer also shows that the one before
// did not end the wait.
TEST_F(BrowserSignin, ForeignRequestsAndAWrongStateDoNotEndTheWait) {
  auto r = start(options());
  ASSERT_NE(r.port, 0);
  const std::string not_found = format_http_response("404 Not Found", kNotFoundBody);
  EXPECT_EQ(get(r.port, "/favicon.ico"), not_found);
  EXPECT_EQ(send_raw(r.port, fmt::format("POST /callback?code=c&state={} HTTP/1.1\r\n\r\n", r.state)), not_found);
  EXPECT_EQ(get(r.port, "/callback?code=&state=" + r.state), not_found);
  EXPECT_EQ(get(r.port, "/callback?code=c"), not_found);
  EXPECT_EQ(send_raw(r.port, ""), "");  // nothing read: closed without a word
  // A well-formed callback with a foreign state gets 400 and the failure page, unlike the 404 for
  // requests that are no callback.
  EXPECT_EQ(get(r.port, "/callback?code=c&state=not-the-state"),
            format_http_response("400 Bad Request", failure_page()));
  // A percent-encoded state is compared once decoded.
  std::string encoded_state;
  // Turns each character into an escape, for example "A" into %41, so the comparison succeeds only
  // after decoding.
  for (char c : r.state) encoded_state += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  // The reply is scripted because the code "c" did not come from the fake's sign-in page.
  exchange.script_reply(200, R"({"customToken":"tok"})");
  EXPECT_EQ(get(r.port, "/callback?code=c&state=" + encoded_state), format_http_response("200 OK", success_page()));
  EXPECT_EQ(finish(r), std::string("tok"));
  EXPECT_EQ(nlohmann::json::parse(exchange.exchanges().at(0).body)["code"], "c");
}

TEST_F(BrowserSignin, ASilentConnectionIsDroppedAfterTheReadTimeout) {
  auto o = options();
  o.read_timeout = 300ms;
  auto r = start(o);
  ASSERT_NE(r.port, 0);
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(r.port);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  exchange.script_reply(200, R"({"customToken":"tok"})");
  // Answered although the silent connection was there first and has sent nothing.
  EXPECT_EQ(callback(r), format_http_response("200 OK", success_page()));
  EXPECT_EQ(finish(r), std::string("tok"));
  // `recv` gives 0 on an orderly close, and blocks until then. A byte of reply would give 1.
  char byte;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);  // the listener closed it unanswered
  ::close(silent);
}

// Idle connections are served beside the real callback, not before it: none of them delays it.
TEST_F(BrowserSignin, IdleConnectionsDelayNobody) {
  auto o = options();
  // Far longer than the 20 s allowed below, so a listener that waited for one connection before
  // serving the next would fail here.
  o.read_timeout = 120s;
  auto r = start(o);
  ASSERT_NE(r.port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(r.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i == 0) ::send(fd, "GET /callb", 10, 0);  // one that stops halfway through its line
    idle.push_back(fd);
  }
  exchange.script_reply(200, R"({"customToken":"tok"})");
  EXPECT_EQ(callback(r), format_http_response("200 OK", success_page()));
  EXPECT_EQ(finish(r, 20s), std::string("tok"));
  // Closed after the result is in, so that the connections stay idle during the whole sign-in.
  for (int fd : idle) ::close(fd);
}

TEST_F(BrowserSignin, CancelAndANewerStartOvertakeTheWait) {
  auto first = start(options());
  ASSERT_NE(first.port, 0);
  // Starting again cancels the first wait without any call to cancel.
  auto second = start(options());
  ASSERT_NE(second.port, 0);
  EXPECT_EQ(finish(first, 2s), fail("Browser sign-in was cancelled."));
  EXPECT_EQ(get(first.port, "/favicon.ico"), "(no connection)");  // its listener is closed
  // Takes no argument: it ends whichever sign-in is current, here the second.
  cancel_browser_signin();
  EXPECT_EQ(finish(second, 2s), fail("Browser sign-in was cancelled."));
  EXPECT_TRUE(exchange.exchanges().empty());
  EXPECT_EQ(brought_forward, 0);
}

TEST_F(BrowserSignin, GivesUpAtTheDeadline) {
  // Declared before the running sign-in, so it outlives the thread that reads it through the
  // pointer in the options.
  util::ManualClock clock;
  auto o = options();
  o.clock = &clock;  // every poll moves this clock by 50 ms
  auto r = start(o);
  EXPECT_EQ(finish(r), fail("Browser sign-in timed out. Please try again."));
  // No deadline is set in the options, so this pins the default of 300 s. With steps of 50 ms the
  // upper bound allows less than two steps beyond it.
  EXPECT_GE(clock.steady().time_since_epoch(), 300s);
  EXPECT_LT(clock.steady().time_since_epoch(), 300s + 100ms);
}

// The listener answers the browser before the code is exchanged, so the tab shows success even
// when the exchange then fails. The failure reaches the caller through the result alone.
TEST_F(BrowserSignin, ExchangeFailuresAfterTheBrowserShowedSuccess) {
  const std::pair<std::pair<int, std::string>, std::string> cases[] = {
      {{500, "oops"}, "Sign-in verification failed (HTTP 500). Please try again."},
      {{401, R"({"customToken":"t"})"}, "Sign-in verification failed (HTTP 401). Please try again."},
      {{200, R"({"customToken":"   "})"}, "Sign-in response did not include an authentication token."},
      {{200, R"({"token":"t"})"}, "Invalid sign-in response from server: missing field `customToken`"},
  };
  for (const auto& [reply, message] : cases) {
    // Scripted before the callback, because the exchange follows as soon as the callback is
    // accepted.
    exchange.script_reply(reply.first, reply.second);
    auto r = start(options());
    ASSERT_NE(r.port, 0);
    EXPECT_EQ(callback(r), format_http_response("200 OK", success_page()));
    EXPECT_EQ(finish(r), fail(message));
  }
}

TEST_F(BrowserSignin, UnreachableBackendAndBrowserThatCannotOpen) {
  auto o = options();
  {
    // The server is destroyed at the end of this block, which leaves an address that nothing
    // serves.
    fakes::FakeExchangeServer gone;
    o.backend_origin = gone.url();
  }
  auto r = start(o);
  ASSERT_NE(r.port, 0);
  callback(r);
  auto unreachable = finish(r);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("Could not complete sign-in with Corvale: "))
      << unreachable.error().message;

  launcher->fail_with("no browser here");
  // Called on this thread, since a browser that cannot be opened ends the sign-in without any wait
  // for a callback.
  EXPECT_EQ(start_browser_signin(options(), std::nullopt), fail("Could not open browser for sign-in: no browser here"));
}

// The desktop's opener as it runs: one that finds no browser answers at once, and a cancel while
// the opener is still being watched ends the sign-in without waiting out the watch.
TEST_F(BrowserSignin, TheDesktopsOpenerFailingOrBeingWatchedWhenCancelled) {
  testing::TempDir dir;
  auto script = [&](std::string_view name, std::string_view body) {
    auto path = dir.path() / name;
    testing::spit(path, fmt::format("#!/bin/sh\n{}\n", body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  auto o = options();
  o.deadline = 5s;  // a regression waits for a browser that never comes: not for 300 s
  o.opener = std::make_shared<native::LinuxLauncher>(script("no-browser", "exit 4"));
  EXPECT_EQ(start_browser_signin(o, std::nullopt),
            fail("Could not open browser for sign-in: " + dir.path().string() + "/no-browser failed (exit status: 4)"));

  // The script creates this file once it runs, so the cancel below hits a running opener and not a
  // sign-in that has yet to start it.
  const auto started = dir.path() / "started";
  o.opener = std::make_shared<native::LinuxLauncher>(script("slow", "touch '" + started.string() + "'; sleep 30"));
  o.opener_grace = 60s;
  auto answer = std::async(std::launch::async, [o] { return start_browser_signin(o, std::nullopt); });
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  cancel_browser_signin();
  // 2 s is shorter than the 5 s deadline, the script's 30 s sleep and the 60 s watch, so the
  // cancel must be what ended the sign-in.
  ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(answer.get(), fail("Browser sign-in was cancelled."));
}

}  // namespace
}  // namespace corvale::commands::desktop_auth
