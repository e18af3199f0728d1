/*
 * Starts a test app with its bridge on a loopback port and talks to it as a page would: commands
 * posted to /ipc, the sim channel, event streams and static files. The fixture builds a command
 * table, hands it to the app and keeps a client for it, so a request goes from the client through
 * the bridge to a handler and back as ok or err. Tests about shutdown build their own app in an
 * inner scope, so that clients, streams or a responder outlive it. Some asset tests call
 * host::serve_asset on a hand-made context; another reads the headers the bridge adds.
 */
#include "host/bridge.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/assets.h"
#include "host/bridge_client.h"
#include "support/brotli.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using host::json;
using namespace std::chrono_literals;

constexpr std::string_view kScript = "console.log(1)";

// Member order matters here. The handlers use runs, the app holds a pointer to table, and client
// and host_header are read from the running app. Members are destroyed in reverse, so the app ends
// before the table and counter its handlers need. GoogleTest builds a new fixture for each test,
// so the count starts from zero.
class BridgeTest : public ::testing::Test {
 protected:
  // Written by the count_runs handler and read by the test body, which need not be on the same
  // thread.
  std::atomic<int> runs{0};
  host::CommandTable table = [this] {
    host::CommandTable t;
    t.direct("count_runs", [this]() -> Result<int> { return ++runs; });
    // The keys are out of alphabetical order, so an answer that sorted them would show. The value
    // needs each kind of care: non-ASCII text, quotes, a newline and a byte that UTF-8 cannot
    // contain.
    t.add("texts", host::CommandMode::Direct, [](const host::ipc::ReadContext&) -> Result<host::Answer> {
      host::Answer a = host::Answer::object();
      a["zeta"] = "é 日本 \"q\"\n";
      a["alpha"] = "a\xff";  // not UTF-8
      return a;
    });
    // A letter that depends on its position stands every 4093 bytes: 'a' at 0, 'l' at 4093
    // (remainder 11), 'w' at 8186 (remainder 22). A plain run of 'x' would hide blocks that were
    // swapped or repeated.
    t.direct("long_text", [](int64_t bytes) -> Result<std::string> {
      std::string text(static_cast<size_t>(bytes), 'x');
      for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
      return text;
    }, host::ipc::Arg<int64_t>{"bytes"});
    // Puts quotes, an accent and a bad byte into an error message, so the err side is held to the
    // same escaping as the ok side.
    t.add("refuse", host::CommandMode::Direct,
          [](const host::ipc::ReadContext&) -> Result<host::Answer> { return fail("Ça \"n'a\" pas marché\xff"); });
    // Exit is requested before the answer is returned, so the reply has to go out while the app is
    // already ending.
    t.add("quit", host::CommandMode::Direct, [](const host::ipc::ReadContext& ctx) -> Result<host::Answer> {
      ctx.app.request_exit(0);
      return host::Answer("bye");
    });
    return t;
  }();
  // Pushes the script onto the assets instead of assigning the list, so the index page that other
  // tests fetch stays in place.
  testing::TestApp app{{.bridge = true, .commands = &table, .context = [](host::Context& c) {
                          c.assets.push_back({"/assets/app.js", testing::brotli(kScript)});
                        }}};
  host::BridgeClient client = app.client();
  std::string host_header = fmt::format("127.0.0.1:{}", app.ipc_info().port);
};

TEST_F(BridgeTest, AnswersCommandsWithOkOrErr) {
  auto ok = client.request("POST", "/ipc", R"({"cmd":"count_runs","args":{},"label":"main"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), json({{"ok", 1}}));
  // A name missing from the table still gets a readable reply; the failure is in the body's err,
  // with the name as it was sent.
  auto missing = client.request("POST", "/ipc", R"({"cmd":"Get_settings"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(json::parse(missing->body), json({{"err", "Command Get_settings not found"}}));

  // The bytes themselves: keys in their order, UTF-8 as is, what is not UTF-8 replaced.
  auto texts = client.request("POST", "/ipc", R"({"cmd":"texts","args":{},"label":"main"})");
  ASSERT_TRUE(texts);
  // Compared as raw text because parsing would hide how the characters were escaped. The bytes ef
  // bf bd are U+FFFD, standing where the lone ff was.
  EXPECT_EQ(texts->body, "{\"ok\":{\"zeta\":\"é 日本 \\\"q\\\"\\n\",\"alpha\":\"a\xef\xbf\xbd\"}}");
  auto refused = client.request("POST", "/ipc", R"({"cmd":"refuse","args":{},"label":"main"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "{\"err\":\"Ça \\\"n'a\\\" pas marché\xef\xbf\xbd\"}");
}

// An answer of megabytes arrives whole and in order, read past the first buffer of the reply.
TEST_F(BridgeTest, ALongAnswerArrivesWhole) {
  // Zero covers the empty string, where the marking loop does not run at all; five million bytes
  // carry 1222 marks.
  for (int64_t bytes : {0, 100, 70'000, 5'000'000}) {
    // Must stay the same pattern as in the long_text handler, or the comparison fails with nothing
    // wrong in the transport.
    std::string expected(static_cast<size_t>(bytes), 'x');
    for (size_t i = 0; i < expected.size(); i += 4093) expected[i] = static_cast<char>('a' + i % 26);
    auto r = client.invoke("long_text", {{"bytes", bytes}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->get<std::string>(), expected) << bytes;
  }
}

// The app stops right after the command answers; the caller still hears the answer.
TEST_F(BridgeTest, ACommandThatEndsTheAppIsAnswered) {
  auto r = client.invoke("quit");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "bye");
  // stop() gives back the code the handler passed to request_exit.
  EXPECT_EQ(app.stop(), 0);
}

// A handler may keep a call's responder; the app (its io threads and the caller's session) can
// end before the responder answers.
TEST(BridgeLifetime, AResponderKeptPastTheAppAnswersIntoNothing) {
  // Shared by the handler and the test body through a shared_ptr made outside the app's scope, so
  // the responder can outlive the app.
  struct Kept {
    std::mutex mu;
    std::condition_variable arrived;
    std::optional<host::Responder> responder;
  };
  auto kept = std::make_shared<Kept>();
  std::thread caller;
  bool arrived = false;
  {
    // The handler moves the responder out of the call and returns without answering, which leaves
    // the caller's request open until the app goes.
    testing::TestApp app({.bridge = true, .configure = [kept](host::Builder& b) {
                            b.invoke_handler([kept](host::App&, host::Call& call) {
                              std::lock_guard l(kept->mu);
                              kept->responder.emplace(std::move(call.responder));
                              kept->arrived.notify_all();
                              return true;
                            });
                          }});
    // The client is made on this thread while the app is alive and then moved into the closure, so
    // the caller thread holds no reference to the app.
    caller = std::thread([client = app.client()] {
      auto r = client.invoke("later");
      EXPECT_FALSE(r);  // the connection closed with the app
    });
    // Declared after the app, so at the end of the scope the lock is released before the app is
    // torn down.
    std::unique_lock l(kept->mu);
    // The predicate covers a handler that ran before this wait began, when its notification would
    // have been missed. The outcome is only stored here: a failing ASSERT would return with the
    // thread still joinable, and destroying such a std::thread terminates the program.
    arrived = kept->arrived.wait_for(l, 10s, [&] { return kept->responder.has_value(); });
  }
  caller.join();
  ASSERT_TRUE(arrived);
  // Destroys the unanswered responder with the app already gone. This is the step under test.
  kept->responder.reset();
}

// Pages still listening when the program ends: the sessions the runtime never resumes must not
// leave their sockets with the event bus, which outlives the io_context.
TEST(BridgeLifetime, PagesStillListeningAsTheProgramEnds) {
  // What the teardown finds in flight depends on timing, so one round would prove little.
  for (int round = 0; round < 10; ++round) {
    // Declared outside the app's scope so that the streams are still open on the client side when
    // the app ends.
    std::vector<std::unique_ptr<host::EventStream>> pages;
    {
      testing::TestApp app({.bridge = true});
      for (int i = 0; i < 16; ++i) {
        auto s = host::EventStream::open(app.ipc_info(), "main");
        ASSERT_TRUE(s) << s.error().message;
        pages.push_back(std::move(*s));
      }
      // Emitted just before the scope closes, so deliveries may still be under way during the
      // teardown.
      ASSERT_TRUE(app.app().emit("hello", nullptr));
    }
    for (auto& page : pages) {
      // Takes whatever arrived until next() has nothing more. That can mean a closed connection or
      // five silent seconds, and closed() tells the two apart.
      while (page->next(5s)) {
      }
      EXPECT_TRUE(page->closed());
    }
  }
}

TEST_F(BridgeTest, RefusesBeforeAnythingRuns) {
  const std::string own_origin = app.ipc_info().url;
  // Gives a full WebSocket handshake, so that a refusal comes from the origin, host or token and
  // not from a malformed upgrade.
  auto upgrade = [](std::string origin) {
    return std::vector<std::pair<std::string, std::string>>{{"Origin", std::move(origin)},
                                                            {"Connection", "Upgrade"},
                                                            {"Upgrade", "websocket"},
                                                            {"Sec-WebSocket-Version", "13"},
                                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  };
  // Each case spoils a request in one respect and names the status expected for it. The token is
  // sent unless with_token is false. Token failures give 401, a wrong host or origin 403, an
  // unreadable call 400 and a wrong method 405. The event socket cases with a bad host or origin
  // carry a valid token in the query, so the token cannot be the reason for their 403.
  struct Case {
    const char* what;
    std::string method, target, body;
    host::RequestOptions options;
    int status;
  } cases[] = {
      {"no token", "POST", "/ipc", R"({"cmd":"count_runs"})", {.with_token = false}, 401},
      {"wrong token",
       "POST",
       "/ipc",
       R"({"cmd":"count_runs"})",
       {.with_token = false, .headers = {{"Authorization", "Bearer " + std::string(64, '0')}}},
       401},
      {"token without Bearer",
       "POST",
       "/ipc",
       R"({"cmd":"count_runs"})",
       {.with_token = false, .headers = {{"Authorization", app.ipc_info().token}}},
       401},
      {"host by name", "POST", "/ipc", R"({"cmd":"count_runs"})", {.host = "localhost:" + host_header.substr(10)}, 403},
      {"another port", "POST", "/ipc", R"({"cmd":"count_runs"})", {.host = "127.0.0.1:1"}, 403},
      {"foreign origin",
       "POST",
       "/ipc",
       R"({"cmd":"count_runs"})",
       {.headers = {{"Origin", "http://evil.example"}}},
       403},
      {"opaque origin", "POST", "/ipc", R"({"cmd":"count_runs"})", {.headers = {{"Origin", "null"}}}, 403},
      {"sim without token", "POST", "/sim", R"({"verb":"windows"})", {.with_token = false}, 401},
      {"not a call", "POST", "/ipc", R"({"command":"count_runs"})", {}, 400},
      {"not json", "POST", "/ipc", "{", {}, 400},
      {"wrong method", "GET", "/ipc", "", {}, 405},
      {"foreign page", "GET", "/", "", {.headers = {{"Origin", "http://evil.example"}}}, 403},
      {"foreign origin on the event socket",
       "GET",
       "/events?label=main&token=" + app.ipc_info().token,
       "",
       {.with_token = false, .headers = upgrade("http://evil.example")},
       403},
      {"event socket by host name",
       "GET",
       "/events?label=main&token=" + app.ipc_info().token,
       "",
       {.with_token = false, .host = "localhost:" + host_header.substr(10), .headers = upgrade(own_origin)},
       403},
      {"event socket without the token", "GET", "/events?label=main", "", {.headers = upgrade(own_origin)}, 401},
  };
  for (const auto& c : cases) {
    auto r = client.request(c.method, c.target, c.body, c.options);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
  }
  // count_runs adds one each time it runs, so zero shows that none of the refused requests reached
  // it, whatever status they were given.
  EXPECT_EQ(runs, 0);
  // The counterpart to the refusals: an Origin header is accepted when it names the app's own
  // address.
  auto same_origin = client.request("POST", "/ipc", R"({"cmd":"count_runs"})", {.headers = {{"Origin", own_origin}}});
  ASSERT_TRUE(same_origin);
  EXPECT_EQ(same_origin->status, 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, ServesAssetsWithThePolicyOnHtmlOnly) {
  // No token is needed for pages. The query plays no part in finding the file, and an unknown path
  // answers the index page with 200, not 404.
  for (const char* target : {"/", "/index.html?label=main", "/no/such/page"}) {
    auto r = client.request("GET", target, "", {.with_token = false});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r->header("Content-Security-Policy"), app.app().context().csp) << target;
    EXPECT_NE(r->body.find("<title>Corvale</title>"), std::string::npos);
  }
  auto js = client.request("GET", "/assets/app.js", "", {.with_token = false});
  ASSERT_TRUE(js);
  // Stored compressed, but this request does not offer brotli, so the body arrives unpacked.
  EXPECT_EQ(js->body, kScript);
  EXPECT_EQ(js->header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->header("Content-Security-Policy"), std::nullopt);
}

TEST_F(BridgeTest, EventsReachOnlyTheirLabel) {
  auto info = app.ipc_info();
  auto main = host::EventStream::open(info, "main");
  auto overlay = host::EventStream::open(info, "recording_overlay");
  ASSERT_TRUE(main && overlay);
  // The targeted event goes out first. Had it leaked to the overlay, the overlay's first event
  // would be only-main instead of to-all.
  ASSERT_TRUE(app.app().emit_to("main", "only-main", {{"n", 1}}));
  ASSERT_TRUE(app.app().emit("to-all", nullptr));
  auto first = (*main)->next(5s), second = (*main)->next(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, json({{"event", "only-main"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(*second, json({{"event", "to-all"}, {"payload", nullptr}}));
  auto seen = (*overlay)->next(5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["event"], "to-all");
  // The wait is short because silence is the expected result, and the test spends it in full.
  EXPECT_EQ((*overlay)->next(200ms), std::nullopt);
}

TEST_F(BridgeTest, EventSocketNeedsTheToken) {
  auto info = app.ipc_info();
  // Changes a copy of the connection details; the app keeps its real token, so the stream cannot
  // open.
  info.token = std::string(64, 'a');
  auto stream = host::EventStream::open(info, "main");
  EXPECT_FALSE(stream);
}

TEST_F(BridgeTest, SimWindowsVerb) {
  auto windows = client.sim("windows");
  ASSERT_TRUE(windows) << windows.error().message;
  // The entry is compared whole, so a field added, dropped or renamed fails here too.
  EXPECT_EQ(
      *windows,
      json::parse(
          R"([{"label":"main","parent":null,"visible":true,"focused":true,"x":0,"y":0,"width":1120,"height":780}])"));
  auto unknown = client.sim("teleport");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown sim verb teleport");
}

TEST(BridgeWithoutSim, HasNoControlChannel) {
  // Only the platform differs from the fixture's way of starting the app. The request carries a
  // valid token, so 404 means the route is absent, not refused.
  testing::TestApp app({.bridge = true, .platform = host::Platform::Linux});
  auto r = app.client().request("POST", "/sim", R"({"verb":"windows"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(Assets, PathFallbacks) {
  host::Context ctx;
  ctx.assets = {{"/index.html", testing::brotli("main")},
                {"/src/overlay/index.html", testing::brotli("overlay")},
                {"/assets/a.js", testing::brotli("js")}};
  // An exact entry wins; a directory, with or without its slash, finds its index.html, and
  // "/src/overlay/index" gains the missing extension. "%2F" is decoded before the lookup. Whatever
  // matches nothing gets the main page, even a path ending in .png.
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"", "main"},
      {"/", "main"},
      {"/index.html", "main"},
      {"/src/overlay/", "overlay"},
      {"/src/overlay", "overlay"},
      {"/src/overlay/index", "overlay"},
      {"/assets/a.js", "js"},
      {"/assets%2Fa.js", "js"},
      {"/nothing/here", "main"},
      {"/assets/missing.png", "main"},
  };
  for (const auto& c : cases) {
    auto r = host::serve_asset(ctx, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    // The script is the one entry here that is not a page, so the expected flag can be read from
    // the body.
    EXPECT_EQ(r->html, std::string_view(c.body) != "js") << c.path;
  }
  // With no assets the fallback page is missing as well, and only then is a path reported as not
  // found.
  host::Context empty;
  auto none = host::serve_asset(empty, "/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not found");

  // A truncated entry is refused, not served as a part of the file.
  auto whole = testing::brotli(std::string(5000, 'x') + "tail");
  host::Context cut;
  // Half of a compressed stream cannot be unpacked to its end. The error names the entry that was
  // found, not the "/" that was asked for.
  cut.assets = {{"/index.html", whole.substr(0, whole.size() / 2)}};
  auto broken = host::serve_asset(cut, "/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "corrupt asset /index.html");
}

TEST(Assets, StoredBrotliLongLivedNamesAndTheInlinedConfiguration) {
  host::Context ctx;
  const auto js = testing::brotli("export const a = 1;");
  ctx.assets = {{"/index.html", testing::brotli("<html><head><title>C</title></head><body></body></html>")},
                {"/assets/a-1x2y.js", js},
                {"/icons/mark.png", testing::brotli("png")}};
  // Placed in a page unescaped, the "</script>" inside this value would close the element that
  // holds the configuration.
  ctx.page_config = R"({"backend_origin":"https://x.example","note":"</script><b>"})";

  // The last argument says whether the client takes brotli. If so, the stored bytes go out
  // untouched; otherwise they are unpacked first.
  auto stored = host::serve_asset(ctx, "/assets/a-1x2y.js", true);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->brotli);
  EXPECT_EQ(stored->body, js);
  EXPECT_TRUE(stored->immutable);
  auto plain = host::serve_asset(ctx, "/assets/a-1x2y.js", false);
  EXPECT_FALSE(plain->brotli);
  EXPECT_EQ(plain->body, "export const a = 1;");
  EXPECT_FALSE(host::serve_asset(ctx, "/icons/mark.png", true)->immutable);

  // A page is never kept, and never sent compressed: it carries this run's configuration.
  auto page = host::serve_asset(ctx, "/", true);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->brotli);
  EXPECT_FALSE(page->immutable);
  EXPECT_EQ(page->body,
            "<html><head><title>C</title>"
            R"(<script id="corvale-config" type="application/json">)"
            R"({"backend_origin":"https://x.example","note":"\u003c/script>\u003cb>"})"
            "</script>\n</head><body></body></html>");
  // A missing content-named file answers the page, as any unknown path does, and is not kept.
  EXPECT_FALSE(host::serve_asset(ctx, "/assets/gone-0000.js", true)->immutable);

  // The coding must match as a whole word in any case, so "BR" counts while "brotli" and "xbr" do
  // not. A weight of zero refuses it, also when written 0.000.
  struct Case {
    const char* header;
    bool br;
  } cases[] = {{"gzip, deflate, br", true}, {"br", true}, {"BR;q=0.5", true}, {"gzip, br;q=0", false},
               {"br;q=0.000", false},       {"gzip", false}, {"", false},        {"brotli, xbr", false}};
  for (const auto& c : cases) EXPECT_EQ(host::accepts_brotli(c.header), c.br) << c.header;
}

TEST(Assets, TheBridgeSaysHowLongToKeepEachAnswer) {
  // Static, so that the context lambda can use them without capturing anything.
  static const std::string_view js = testing::brotli("export const a = 1;");
  static const std::string_view html = testing::brotli("<html><head></head></html>");
  static const std::string_view png = testing::brotli("png");
  testing::TestApp app({.bridge = true, .context = [](host::Context& c) {
                          c.assets = {{"/index.html", html}, {"/assets/a-1x2y.js", js}, {"/mark.png", png}};
                        }});
  auto client = app.client();
  const host::RequestOptions br{.headers = {{"Accept-Encoding", "gzip, deflate, br"}}};
  auto page = client.request("GET", "/index.html?label=main", "", br);
  ASSERT_TRUE(page);
  // The page is the same whether or not brotli is offered, so it needs no Vary.
  EXPECT_EQ(page->header("cache-control"), "no-store");
  EXPECT_EQ(page->header("content-encoding"), std::nullopt);
  EXPECT_EQ(page->header("vary"), std::nullopt);
  EXPECT_NE(page->body.find(R"(<script id="corvale-config" type="application/json">{)"), std::string::npos);

  auto script = client.request("GET", "/assets/a-1x2y.js", "", br);
  ASSERT_TRUE(script);
  // 31536000 seconds are 365 days. Such a long life is sound only because changed content gets
  // another name.
  EXPECT_EQ(script->header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(script->header("content-encoding"), "br");
  EXPECT_EQ(script->header("vary"), "Accept-Encoding");
  EXPECT_EQ(script->body, js);
  auto unpacked = client.request("GET", "/assets/a-1x2y.js");
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->header("content-encoding"), std::nullopt);
  EXPECT_EQ(unpacked->body, "export const a = 1;");
  // Vary is sent with the unpacked form too, or a cache could hand one client's encoding to
  // another that cannot read it.
  EXPECT_EQ(unpacked->header("vary"), "Accept-Encoding");
  // A name not made from its content is asked for afresh, compressed or not as the request says.
  auto mark = client.request("GET", "/mark.png", "", br);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->header("cache-control"), "no-store");
  EXPECT_EQ(mark->header("content-encoding"), "br");
  EXPECT_EQ(mark->header("vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace corvale
