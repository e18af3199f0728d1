/*
 * Runs native_http_request against an HTTPS server on loopback, so a check can look at the answer
 * and at what reached the wire. Backend owns a temporary directory, the server with its
 * certificate file in it, and the WebBackend that names the permitted host and the extra root. A
 * test calls send(), which puts the path after the server's origin, or calls native_http_request
 * directly when the whole URL matters. The server's request log is the second witness: it must
 * stay empty where a request is to be refused before sending.
 */
#include "commands/web_request.h"

#include <gtest/gtest.h>

#include "fakes/loopback_https.h"
#include "support/temp_dir.h"

namespace corvale::commands {
namespace {

namespace http = boost::beast::http;

// The web back end at https://localhost:<port>, trusted through its own root.
struct Backend {
  // Order matters from here: server is built from dir.path() and backend from server.ca_file().
  // Destruction runs the other way, so the server goes before its directory.
  testing::TempDir dir;
  // The answer depends on the target alone. Any path without a branch of its own echoes method and
  // target, so the body tells a test what arrived.
  fakes::LoopbackHttpsServer server{dir.path() / "ca.pem", [](const fakes::HttpRequest& req) {
                                      fakes::HttpResponse res;
                                      const std::string target(req.target());
                                      if (target == "/nf") {
                                        res.result(http::status::not_found);
                                        res.body() = "nf";
                                      } else if (target == "/moved") {
                                        res.result(http::status::found);
                                        // Another host on purpose: a client that followed this
                                        // would return something other than 302 and "moved".
                                        res.set(http::field::location, "http://elsewhere.example/");
                                        res.body() = "moved";
                                      } else if (target == "/latin") {
                                        res.set(http::field::content_type, "text/plain; charset=ISO-8859-1");
                                        res.body() = "caf\xE9";
                                      } else {
                                        res.result(http::status::ok);
                                        res.body() = std::string(req.method_string()) + " " + target;
                                      }
                                      return res;
                                    }};
  WebBackend backend{"localhost", server.ca_file().string()};

  Result<std::pair<uint16_t, std::string>> send(std::string method, std::string path,
                                                std::map<std::string, std::string> headers = {},
                                                std::optional<std::string> body = {}) {
    // The path is joined to the origin as it stands, so it has to begin with a slash.
    return native_http_request({std::move(method), server.origin() + path, std::move(headers), std::move(body)},
                               backend);
  }
};

TEST(NativeHttpRequest, RefusesEverythingButHttpsToTheBackendHostBeforeSending) {
  Backend b;
  const std::string port = std::to_string(b.server.port());
  // Numeric loopback addresses are refused although they reach the same machine: the host name is
  // compared, not where it leads. A permitted name as a mere prefix, as in localhost.evil.example,
  // does not pass either. foo: has no default port and so stops at "Missing port", while wss: gets
  // as far as the destination check.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:" + port + "/x", "Destination not allowed"},
      {"https://other.example/x", "Destination not allowed"},
      {"https://127.0.0.1:" + port + "/x", "Destination not allowed"},
      {"https://[::1]:" + port + "/x", "Destination not allowed"},
      {"https://10.0.0.1/x", "Destination not allowed"},
      {"https://localhost.evil.example/x", "Destination not allowed"},
      {"wss://localhost/x", "Destination not allowed"},
      {"mailto:a@b", "Missing host"},
      {"foo://localhost/x", "Missing port"},
      {"/api/x", "Invalid URL: relative URL without a base"},
      {"https://localhost:99999/", "Invalid URL: invalid port number"},
  };
  for (const auto& [url, message] : cases) {
    auto r = native_http_request({"GET", url, {}, {}}, b.backend);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, message) << url;
  }
  // The lower-case method comes back as HEAD in the message, so it is put in capitals before it is
  // judged.
  auto head = b.send("head", "/x");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "Unsupported method: HEAD");
  // CR LF inside a value would start a header line of its own. The message names the header but
  // leaves out its value.
  auto injected = b.send("GET", "/x", {{"Authorization", "Bearer t\r\nX-Evil: 1"}});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message, "Invalid header value for Authorization");
  // Checked last so that it covers the whole table and the two refusals after it.
  EXPECT_TRUE(b.server.requests().empty());
}

TEST(NativeHttpRequest, SendsTheFourHeadersInAnyCaseAndAnswersEveryStatus) {
  Backend b;
  auto sent = b.send("patch", "/api/notes?x=1",
                     {{"AUTHORIZATION", "Bearer tok"},
                      {"Content-Type", "application/json"},
                      {"accept", "*/*"},
                      {"X-Timezone", "Europe/Paris"},
                      {"Cookie", "a=1"},
                      {"User-Agent", "evil"}},
                     std::string("{\"a\":1}"));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, (std::pair<uint16_t, std::string>{200, "PATCH /api/notes?x=1"}));
  auto req = b.server.requests().back();
  EXPECT_EQ(req[http::field::authorization], "Bearer tok");
  EXPECT_EQ(req[http::field::content_type], "application/json");
  EXPECT_EQ(req[http::field::accept], "*/*");
  EXPECT_EQ(req["x-timezone"], "Europe/Paris");
  // Headers outside the four are dropped. For User-Agent only the caller's value is ruled out,
  // since the client may send one of its own.
  EXPECT_EQ(req.count(http::field::cookie), 0u);
  EXPECT_NE(req[http::field::user_agent], "evil");
  EXPECT_EQ(req.body(), "{\"a\":1}");

  ASSERT_TRUE(b.send("POST", "/plain", {}, std::string("text")));
  EXPECT_EQ(b.server.requests().back().count(http::field::content_type), 0u);  // no type added for a body

  // An error status is still a successful Result; the caller has to look at the number.
  EXPECT_EQ(b.send("GET", "/nf"),
            (Result<std::pair<uint16_t, std::string>>(std::pair<uint16_t, std::string>{404, "nf"})));
  EXPECT_EQ(b.send("DELETE", "/moved"),
            (Result<std::pair<uint16_t, std::string>>(std::pair<uint16_t, std::string>{302, "moved"})));
  EXPECT_EQ(b.server.requests().size(), 4u);  // the redirect was not followed
  // The single byte E9 must arrive as the UTF-8 pair C3 A9, which takes a conversion by the
  // declared charset.
  EXPECT_EQ(b.send("GET", "/latin")->second, "caf\u00e9");

  // The host written in capitals is the same host; the port is not compared.
  auto upper =
      native_http_request({"GET", "https://LOCALHOST:" + std::to_string(b.server.port()) + "/up", {}, {}}, b.backend);
  ASSERT_TRUE(upper) << upper.error().message;
  EXPECT_EQ(upper->second, "GET /up");
}

TEST(NativeHttpRequest, TlsIsVerifiedAgainstTheSystemRootsWithoutTheExtraFile) {
  Backend b;
  // Without this file the server's own root is unknown, so the handshake fails before a request
  // can be logged.
  b.backend.extra_ca_file.clear();
  auto r = b.send("GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(b.server.requests().empty());
}

}  // namespace
}  // namespace corvale::commands
