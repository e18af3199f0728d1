/*
 * Posts JSON to small local servers and checks how the desktop API client turns replies into
 * records or into one of three messages: an HTTP status, "unreachable" or "invalid json". The
 * loopback server answers from variables that a test changes between calls, RawServer sends bytes
 * that a proper server would not, and the fake cloud acts out scripted faults. Further tests cover
 * what is built on those replies: the address checks on a ticket, and the polish step that falls
 * back to its input. The last two check the text for a closed socket and the sample conversion
 * without a network.
 */
#include "cloud/desktop_api.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.h"
#include "fakes/fake_web_backend.h"
#include "fakes/loopback_http.h"
#include "host/runtime.h"
#include "cloud/close.h"
#include "cloud/polish.h"
#include "cloud/samples.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvale::cloud_dictation {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// Answers each connection with the same raw bytes after a delay, then closes.
class RawServer {
 public:
  // Port 0 lets the system choose a free port. The socket is already listening when the
  // constructor returns, so url() is valid and a client can connect even before the thread reaches
  // accept.
  RawServer(std::string raw, std::chrono::milliseconds delay = {}) : raw_(std::move(raw)), delay_(delay) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // Serves one connection and then ends, so a test makes one RawServer per request.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the request headers. The end marker may be split
      // across two reads, so the search runs over everything received so far. A request body is
      // not waited for.
      while (got.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        got.append(buf, n);
      }
      std::this_thread::sleep_for(delay_);
      asio::write(s, asio::buffer(raw_), ec);
      // Ends the stream even if fewer bytes were sent than Content-Length promised, which is how a
      // client comes to see a body that breaks off.
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread uses the members, so it must have ended before they are destroyed. With a delayed
    // answer this waits out the rest of the delay.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  std::string raw_;
  std::chrono::milliseconds delay_;
  // Must stand before acceptor_, which is constructed from it; members are initialised in the
  // order of their declaration.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

class DesktopApiTest : public ::testing::Test {
 protected:
  host::Runtime rt{1, 2};

  // Builds a client without extra roots, which the https test relies on for its refused case.
  DesktopApi api(std::string origin) { return DesktopApi{net::make_curl_client(), rt.pool().get_executor(), origin}; }

  template <class T>
  T run(asio::awaitable<T> a) {
    // The test thread waits while the runtime's threads drive the coroutine. An exception thrown
    // in the coroutine comes out of get() here.
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }

  template <class Record>
  Result<Record> post(const std::string& origin, std::string_view path,
                      std::chrono::milliseconds timeout = kDesktopApiTimeout) {
    // A named local, so that it outlives the coroutine that is given it; run() returns after the
    // coroutine has finished.
    DesktopApi a = api(origin);
    return run(post_desktop_api<Record>(a, "tok", std::string(path), json::object(), timeout));
  }
};

fakes::HttpResponse reply(http::status status, std::string body) {
  // Beast writes HTTP/1.1 as 11.
  fakes::HttpResponse res{status, 11};
  res.body() = std::move(body);
  return res;
}

TEST_F(DesktopApiTest, PostsCompactJsonWithTheBearerAndReadsTheTicket) {
  fakes::HttpRequest seen;
  // The handler runs on the server's side, but seen is read after the reply has arrived, when the
  // handler is done with it.
  fakes::LoopbackHttpServer server(0, [&](const fakes::HttpRequest& req) {
    seen = req;
    return reply(http::status::ok,
                 R"({"ticket":"t1","site":"s","url":"wss://x/live","leaseExpiresAt":600000,"dictateUrl":null,"x":1})");
  });
  DesktopApi a = api(server.url());
  auto t = run(post_desktop_api<LiveTicket>(a, "tok-1", std::string(kLiveTicketPath),
                                            live_ticket_open("sid", "en", "smart"), kDesktopApiTimeout));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->ticket, "t1");
  EXPECT_EQ(t->url, "wss://x/live");
  // A missing issuedAt reads as 0, and a null dictateUrl reads the same as a missing one. The
  // unknown key x is ignored.
  EXPECT_EQ(t->issued_at, 0);
  EXPECT_EQ(t->lease_expires_at, 600000);
  EXPECT_FALSE(t->dictate_url);
  EXPECT_EQ(seen.method(), http::verb::post);
  EXPECT_EQ(seen.target(), kLiveTicketPath);
  EXPECT_EQ(seen[http::field::authorization], "Bearer tok-1");
  EXPECT_EQ(seen[http::field::content_type], "application/json");
  // libcurl can add an Expect header to a POST on its own and then hold the body back for an
  // interim answer, so its absence is checked.
  EXPECT_EQ(seen.count(http::field::expect), 0u);
  // Compares the exact bytes, which fixes the key order and the lack of spaces as well as the
  // values.
  EXPECT_EQ(seen.body(), R"({"kind":"open","language":"en","mode":"smart","sessionId":"sid"})");

  auto token = post<SonioxToken>(server.url(), kSonioxTokenPath);
  EXPECT_EQ(seen.body(), "{}");
  ASSERT_FALSE(token);  // the ticket reply has no apiKey
  EXPECT_EQ(token.error().message, "/api/desktop/soniox-token invalid json: missing field `apiKey`");
}

TEST_F(DesktopApiTest, NonSuccessStatusQuotesTheFirst180CharactersOfTheBody) {
  std::string body;
  // Each é takes two bytes in UTF-8. The quoted 180 characters are therefore 360 bytes, while a
  // cut after 180 bytes would stop at the 90th character.
  for (int i = 0; i < 250; ++i) body += "é";  // 500 bytes
  std::string status;
  fakes::LoopbackHttpServer server(0, [&](const fakes::HttpRequest&) {
    // Reads status and body at the time of the request, so the test can change both between calls
    // without a new server.
    return reply(status == "599" ? http::status(599) : http::status::not_found, body);
  });
  auto r = post<LiveTicket>(server.url(), kLiveTicketPath);
  ASSERT_FALSE(r);
  std::string first180;
  for (int i = 0; i < 180; ++i) first180 += "é";
  EXPECT_EQ(r.error().message, "/api/desktop/live-ticket HTTP 404 Not Found: " + first180);

  status = "599";
  body = "x\xff";
  r = post<LiveTicket>(server.url(), kLiveTicketPath);
  ASSERT_FALSE(r);
  // A status without a known reason gets a placeholder phrase. The byte 0xff cannot occur in UTF-8
  // and is replaced by U+FFFD (EF BF BD), which keeps the message valid text.
  EXPECT_EQ(r.error().message, "/api/desktop/live-ticket HTTP 599 <unknown status code>: x\xEF\xBF\xBD");
}

TEST_F(DesktopApiTest, BrokenBodies) {
  {  // a 500 whose body breaks off is quoted as empty
    // Promises 100 bytes and sends 4. The status is already known, so it is still reported, with
    // nothing quoted from the partial body.
    RawServer raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nhalf");
    auto r = post<LiveTicket>(raw.url(), kLiveTicketPath);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "/api/desktop/live-ticket HTTP 500 Internal Server Error: ");
  }
  {  // a 2xx whose body breaks off is invalid json, not unreachable
    // The headers arrived with a success status, so the nine bytes that follow are judged as JSON
    // and fail there.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ticket\"");
    auto r = post<LiveTicket>(raw.url(), kLiveTicketPath);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("/api/desktop/live-ticket invalid json: ")) << r.error().message;
  }
}

TEST_F(DesktopApiTest, InvalidReplies) {
  // The two issuedAt rows differ in kind: 1.5 is not an integer and has the wrong type, while
  // 9223372036854775808 is an integer but one above the largest int64_t and has an invalid value.
  struct Case {
    const char* body;
    const char* error_part;
  } cases[] = {
      {"", "invalid json: "},
      {R"({"ticket":"a","ticket":"b","site":"s","url":"u"})", "invalid json: duplicate field `ticket`"},
      {R"({"ticket":"a","site":"s","url":"u","issuedAt":1.5})", "invalid json: invalid type for field `issuedAt`"},
      {R"({"ticket":"a","site":"s","url":"u","issuedAt":9223372036854775808})",
       "invalid json: invalid value for field `issuedAt`"},
      {R"({"ticket":"a","site":"s"})", "invalid json: missing field `url`"},
      {R"([1])", "invalid json: invalid type: expected an object"},
  };
  std::string body;
  fakes::LoopbackHttpServer server(0, [&](const fakes::HttpRequest&) { return reply(http::status::ok, body); });
  for (const auto& c : cases) {
    body = c.body;
    auto r = post<LiveTicket>(server.url(), kLiveTicketPath);
    ASSERT_FALSE(r) << c.body;
    // Compares only the start of the message, so the parser's own wording behind "invalid json: "
    // for the empty body may change.
    EXPECT_TRUE(r.error().message.starts_with(std::string("/api/desktop/live-ticket ") + c.error_part))
        << r.error().message;
  }
  // A dictionary no clinician has is refused at the edge, before any of it is merged.
  const auto dictionary = [](size_t n, size_t length) {
    // The other fields are valid, so the dictionary is the one thing left that can be refused.
    nlohmann::json j = {{"apiKey", "k"}, {"wsUrl", "wss://x.example/ws"}, {"medicalDictionary", nlohmann::json::array()}};
    for (size_t i = 0; i < n; ++i) j["medicalDictionary"].push_back(std::string(length, 'a'));
    return j.dump();
  };
  const std::pair<std::string, const char*> oversized[] = {
      {dictionary(kMaxDictionaryTerms + 1, 4), "`medicalDictionary` holds more than 50000 terms"},
      {dictionary(1, kMaxTermBytes + 1), "`medicalDictionary` holds a term longer than 256 bytes"},
  };
  for (const auto& [reply_body, error] : oversized) {
    body = reply_body;
    auto r = post<SonioxToken>(server.url(), kSonioxTokenPath);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("/api/desktop/soniox-token invalid json: ") + error);
  }
  // Exactly the limit is accepted. The terms are identical and the full number comes back, so
  // parsing does not merge repeats.
  body = dictionary(kMaxDictionaryTerms, 4);
  auto most = post<SonioxToken>(server.url(), kSonioxTokenPath);
  ASSERT_TRUE(most) << most.error().message;
  EXPECT_EQ(most->medical_dictionary.size(), kMaxDictionaryTerms);

  // The smallest int64_t is still in range and must be read exactly; going through a double could
  // not guarantee that near the ends of the range.
  body = R"({"ticket":"a","site":"s","url":"u","issuedAt":-9223372036854775808})";
  auto ok = post<LiveTicket>(server.url(), kLiveTicketPath);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->issued_at, std::numeric_limits<int64_t>::min());
}

TEST_F(DesktopApiTest, UnreachableAndTimedOut) {
  auto r = post<LiveTicket>("http://127.0.0.1:1", kLiveTicketPath);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("/api/desktop/live-ticket unreachable: ")) << r.error().message;

  // A slow server against a short limit stands in for the 11 s answer to a 10 s ticket call.
  RawServer slow("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", std::chrono::milliseconds(1500));
  // The limit of 300 ms runs out well before the answer at 1500 ms. A timeout reads as
  // unreachable, like the refused connection above.
  r = post<LiveTicket>(slow.url(), kLiveTicketPath, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("/api/desktop/live-ticket unreachable: ")) << r.error().message;
}

// The local services' web back end: https with a certificate of its own, carrying the desktop API.
TEST_F(DesktopApiTest, AnHttpsBackEndIsTrustedThroughTheConfiguredExtraRoots) {
  // Declared before the web back end, whose handler refers to it, so it is destroyed after it. The
  // same holds for the directory of the certificate file.
  fakes::FakeCloud cloud;
  testing::TempDir dir;
  fakes::FakeWebBackend::Options options;
  options.other = [&](const std::string&, const std::string& target, const std::string& authorization,
                      const std::string& body) -> std::optional<std::pair<int, json>> {
    return cloud.answer_desktop_api(target, authorization, body);
  };
  fakes::FakeWebBackend web(dir.path() / "ca.pem", options);
  // The fourth value names the file with the extra roots, the same one that was given to the back
  // end.
  DesktopApi trusted{net::make_curl_client(), rt.pool().get_executor(), web.url(), (dir.path() / "ca.pem").string()};
  auto token = run(post_desktop_api<SonioxToken>(trusted, "tok", std::string(kSonioxTokenPath), json::object(),
                                                 kDesktopApiTimeout));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_FALSE(token->api_key.empty());
  EXPECT_EQ(token->ws_url, cloud.soniox_url());

  // Same address, but post() builds its client without that file. The TLS handshake fails, and no
  // HTTP status exists to report, so the message is "unreachable".
  auto untrusted = post<SonioxToken>(web.url(), kSonioxTokenPath);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("/api/desktop/soniox-token unreachable: ")) << untrusted.error().message;
}

// Each fault of the fake cloud reads as one of the three messages, and answers one request only.
TEST_F(DesktopApiTest, FakeCloudFaultsReadAsTheThreeMessages) {
  fakes::FakeCloud cloud;
  // The faults fall into groups: a dropped, refused or late answer is unreachable, while a reply
  // that starts well but does not finish or has the wrong shape is invalid json. The delay of 2000
  // ms is far above the 500 ms limit used below.
  struct Case {
    json fault;
    const char* message_start;
  } cases[] = {
      {{{"status", 503}, {"body", "down"}}, "/api/desktop/soniox-token HTTP 503 Service Unavailable: down"},
      {{{"drop", true}}, "/api/desktop/soniox-token unreachable: "},
      {{{"refuse", true}}, "/api/desktop/soniox-token unreachable: "},
      {{{"delay_ms", 2'000}}, "/api/desktop/soniox-token unreachable: "},
      {{{"never_finish", true}}, "/api/desktop/soniox-token invalid json: "},
      {{{"invalid", true}}, "/api/desktop/soniox-token invalid json: missing field `apiKey`"},
      {{{"raw", "[]"}}, "/api/desktop/soniox-token invalid json: invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud.script("desktop_api", json::array({c.fault})));
    auto r = post<SonioxToken>(cloud.desktop_api_url(), kSonioxTokenPath, std::chrono::milliseconds(500));
    ASSERT_FALSE(r) << c.fault;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    // The same request without a new script. Its success shows that the fault was used up and that
    // the fake is still running.
    auto next = post<SonioxToken>(cloud.desktop_api_url(), kSonioxTokenPath, std::chrono::milliseconds(500));
    EXPECT_TRUE(next) << c.fault << ": " << next.error().message;
  }
  // Bodies of the wrong shape are a 400, not the end of the fake.
  DesktopApi a = api(cloud.desktop_api_url());
  // Sends both bodies to both paths, four requests in all.
  for (const char* bad : {R"({"kind":5})", R"({"text":"some text","medicalDictionary":[],"language":"en","mode":1})"})
    for (auto path : {kLiveTicketPath, kPolishPath}) {
      auto r = run(post_desktop_api_body(a, "tok", std::string(path), json::parse(bad), kDesktopApiTimeout));
      ASSERT_FALSE(r) << bad;
      EXPECT_EQ(r.error().message, std::string(path) + R"( HTTP 400 Bad Request: {"error":"bad request"})");
    }
  // Faults the desktop API cannot act out, and malformed ones, are refused when scripted.
  for (const char* bad : {R"({"slow_upgrade_ms":5})", R"({"drop":true,"refuse":true})", R"({"status":99})",
                          R"({"drop":true,"body":"x"})", R"({"raw":["a","b"]})"})
    EXPECT_FALSE(cloud.script("desktop_api", json::array({json::parse(bad)}))) << bad;
  // An unknown service is refused even though there is no fault in the list to object to.
  EXPECT_FALSE(cloud.script("nowhere", json::array()));
}

TEST(CloudDictation, TicketAddressesStayOffClearTextBeyondTheMachine) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
  } live[] = {
      {"wss://live.example/v1/live", ""},
      {"ws://127.0.0.1:9/live", ""},
      {"ws://live.example/v1/live", "url may use ws:// only for a loopback host, not ws://live.example/v1/live"},
      {"https://live.example/v1/live", "url must use wss://, not https://live.example/v1/live"},
      {"ws://a@127.0.0.1/live", "url may not carry user information: ws://a@127.0.0.1/live"},
  };
  for (const auto& c : live) {
    // Just the address under test is set; the other fields of the ticket keep their defaults.
    LiveTicket t;
    t.url = c.url;
    auto r = live_service_address(t);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.url;
  }
  Case dictate[] = {
      {"https://dictate.example/v1/dictate", ""},
      {"http://127.0.0.1:5/v1/dictate", ""},
      {"http://dictate.example/v1/dictate",
       "dictateUrl may use http:// only for a loopback host, not http://dictate.example/v1/dictate"},
      {"wss://dictate.example/v1/dictate", "dictateUrl must use https://, not wss://dictate.example/v1/dictate"},
  };
  for (const auto& c : dictate) {
    LiveTicket t;
    t.dictate_url = c.url;
    auto r = dictate_address(t);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.url;
    if (r) {
      EXPECT_EQ(*r, c.url);
    }
  }
  // A ticket without an upload address is a success holding no value, not an error, which leaves
  // the choice of a default to the caller.
  auto none = dictate_address(LiveTicket{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DesktopApiTest, PolishKeepsTheInputOnEveryProblem) {
  // Atomic because the handler counts on the server's side while the test reads the count.
  std::atomic<int> requests{0};
  json seen;
  std::string answer;
  fakes::LoopbackHttpServer server(0, [&](const fakes::HttpRequest& req) {
    ++requests;
    seen = json::parse(req.body());
    return reply(http::status::ok, answer);
  });
  DesktopApi a = api(server.url());
  auto polish = [&](std::string text, std::vector<std::string> words = {}) {
    return run(polish_dictation(a, "tok", std::move(text), std::move(words), "en-US", "paste"));
  };

  // Text of fewer than three bytes after trimming is returned as it came, without a request. " ok
  // " trims to two bytes and é is two bytes long, while the € below has three and is sent.
  EXPECT_EQ(polish(" ok "), (PolishResult{" ok ", false}));
  EXPECT_EQ(polish("é"), (PolishResult{"é", false}));
  EXPECT_EQ(requests, 0);

  answer = R"({"text":"€.","changed":true})";
  EXPECT_EQ(polish("€"), (PolishResult{"€.", true}));
  EXPECT_EQ(seen, json::parse(R"({"text":"€","medicalDictionary":[],"language":"en-US","mode":"paste"})"));

  answer = R"({"text":"","changed":true})";
  // An empty answer would erase what was dictated, so the input comes back with its leading space,
  // marked as unchanged although the reply claimed a change.
  EXPECT_EQ(polish(" some text", {"Lisinopril"}), (PolishResult{" some text", false}));
  EXPECT_EQ(seen["medicalDictionary"], json::array({"Lisinopril"}));

  answer = R"({"text":"other","changed":false})";
  // The flag does not decide which text is used: the reply's text is taken and the flag passed on
  // beside it.
  EXPECT_EQ(polish("some text"), (PolishResult{"other", false}));

  // Created after the calls above, so it holds just the warning of the next one.
  testing::LogCapture logs("corvale::cloud::polish", spdlog::level::warn);
  answer = R"({"text":"other"})";
  // A reply without its flag is a failure as a whole, so its usable text is ignored too. The
  // caller gets the input back and the cause goes to the log.
  EXPECT_EQ(polish("some text"), (PolishResult{"some text", false}));
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{
                "Dictation polish failed (falling back cleanly): /api/desktop/dictation-polish invalid json: "
                "missing field `changed`"});
}

TEST(CloudDictation, DescribeClose) {
  EXPECT_EQ(describe_close(std::nullopt), "socket closed");
  // Without a close code the reason is left out as well.
  EXPECT_EQ(describe_close(CloseFrame{std::nullopt, "x"}), "socket closed");
  EXPECT_EQ(describe_close(CloseFrame{1000, "bye"}), "socket closed (1000 bye)");
  // An empty reason leaves the space after the code in place.
  EXPECT_EQ(describe_close(CloseFrame{4001, ""}), "socket closed (4001 )");
}

TEST(CloudDictation, SampleConversion) {
  // Values are clamped to the range from -1 to 1, multiplied by 32767 and cut towards zero rather
  // than rounded: 0.99999 gives about 32766.67 and so 32766. The scale is the same on both sides
  // of zero, so -32768 does not occur, and NaN maps to 0.
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767},   {-0.5f, -16383},   {1.5f, 32767},
               {-1.5f, -32767}, {0.99999f, 32766}, {std::nanf(""), 0}};
  for (auto c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvale::cloud_dictation
