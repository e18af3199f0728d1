/*
 * Runs the curl client against servers on the loopback interface, for whole answers through send
 * and for streamed ones through stream. In both, a 404 is a success that carries its status, while
 * an error means that no acceptable answer came. The streaming tests collect what arrives in local
 * variables through callbacks, whose return value decides whether the transfer goes on. The texts
 * for status codes are checked without a server.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_identity.h"
#include "fakes/fake_model_host.h"
#include "fakes/loopback_http.h"

namespace corvale::net {
namespace {

HttpRequest request(std::string method, std::string url, std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.connect_timeout = std::chrono::seconds(2);
  return r;
}

TEST(HttpClient, ExchangesWithALoopbackServer) {
  fakes::FakeIdentityProvider fake;
  auto client = make_curl_client();

  auto certs = client->send(request("GET", fake.certs_url()));
  ASSERT_TRUE(certs) << certs.error().message;
  EXPECT_EQ(certs->status, 200);
  EXPECT_EQ(certs->header("CACHE-CONTROL"), "public, max-age=3600");
  EXPECT_TRUE(nlohmann::json::parse(certs->body).contains(fake.default_kid()));

  HttpRequest mint = request("POST", fake.url() + "/mint", R"({"sub": "A"})");
  mint.headers = {{"Content-Type", "application/json"}};
  auto token = client->send(mint);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->status, 200);
  // A signed token in compact form has three parts, header, payload and signature, and so two
  // dots.
  EXPECT_EQ(std::count(token->body.begin(), token->body.end(), '.'), 2);

  auto missing = client->send(request("GET", fake.url() + "/nothing"));
  ASSERT_TRUE(missing);  // an answer of any status is an answer
  EXPECT_EQ(missing->status, 404);
}

// An answer longer than the request allows ends the request; what came past the limit is not kept.
TEST(HttpClient, RefusesAnswersPastTheSizeLimit) {
  fakes::LoopbackHttpServer server(0, [](const fakes::HttpRequest& req) {
    fakes::HttpResponse res{boost::beast::http::status::ok, req.version()};
    // "/big" is 2097153 bytes, one more than its limit of 2 << 20 = 2097152. Other paths give
    // 1048576 bytes, exactly the limit of the second request, so an answer as long as the limit
    // still passes.
    res.body() = std::string(req.target() == "/big" ? (2u << 20) + 1 : 1u << 20, 'c');
    res.prepare_payload();
    return res;
  });
  auto client = make_curl_client();
  HttpRequest big = request("GET", server.url() + "/big");
  big.max_response_bytes = 2u << 20;
  auto r = client->send(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The answer is larger than 2097152 bytes");
  HttpRequest fits = request("GET", server.url() + "/fits");
  fits.max_response_bytes = 1u << 20;
  auto ok = client->send(fits);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body.size(), 1u << 20);
}

TEST(HttpClient, ReportsWhyNoAnswerCame) {
  auto client = make_curl_client();
  // Three different causes: a port where no server is expected, a scheme other than http, and text
  // that is no address at all.
  const std::string urls[] = {"http://127.0.0.1:1/", "file:///etc/passwd", "not a url"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = client->send(request("GET", url));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(HttpClient, StreamsTheHeadThenTheBodyAndStopsWhenAsked) {
  fakes::FakeModelHost host;
  const std::string body(200000, 'q');
  host.put("/big", fakes::FakeFile{.body = body, .chunk = 4096});
  auto client = make_curl_client();

  std::vector<std::string> order;
  std::string received;
  StreamCallbacks cb;
  cb.on_head = [&](const StreamHead& head) {
    order.push_back(fmt::format("head {} {}", head.status, head.content_length.value_or(0)));
    EXPECT_EQ(head.header("content-range"), "bytes 10-199999/200000");
    return true;
  };
  cb.on_chunk = [&](std::string_view data) {
    // However many pieces arrive, the body is noted once, so order shows just the sequence. back()
    // needs an entry, which on_head adds before the first piece.
    if (order.back() != "body") order.push_back("body");
    received.append(data);
    return true;
  };
  // Leaving out 10 of 200000 bytes gives 199990, the length expected with status 206;
  // content-range names the last byte as 199999 because it counts from 0.
  auto end = client->stream({.url = host.url() + "/big", .headers = {{"Range", "bytes=10-"}}}, cb);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(end->stopped);
  EXPECT_EQ(order, (std::vector<std::string>{"head 206 199990", "body"}));
  EXPECT_EQ(received, body.substr(10));

  // Stopped at the head: no body byte is handed on, and a stop is no failure.
  received.clear();
  // on_chunk stays in place and would still append to received, so an empty string afterwards
  // shows that it was not called.
  cb.on_head = [](const StreamHead&) { return false; };
  auto stopped = client->stream({.url = host.url() + "/big"}, cb);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_TRUE(received.empty());

  // An empty body still delivers its head.
  long status = 0;
  cb.on_head = [&](const StreamHead& head) {
    status = head.status;
    return true;
  };
  ASSERT_TRUE(client->stream({.url = host.url() + "/none"}, cb));
  EXPECT_EQ(status, 404);
}

// A plain-http address may be redirected to another plain-http one unless the request allows
// https redirects only.
TEST(HttpClient, StreamRedirectsToPlainHttpOnlyWhenAllowed) {
  // The handler takes self by reference, because the port is known only once the server exists; it
  // is filled in before the first request is sent.
  std::string self;
  fakes::LoopbackHttpServer server(0, [&](const fakes::HttpRequest& req) {
    namespace http = boost::beast::http;
    fakes::HttpResponse res{req.target() == "/moved" ? http::status::found : http::status::ok, req.version()};
    if (req.target() == "/moved") res.set(http::field::location, self + "/file");
    res.body() = req.target() == "/moved" ? "" : "the file";
    res.prepare_payload();
    return res;
  });
  self = server.url();
  auto client = make_curl_client();
  for (bool https_only : {false, true}) {
    SCOPED_TRACE(https_only);
    std::string received;
    long status = 0;
    StreamCallbacks cb;
    cb.on_head = [&](const StreamHead& head) {
      status = head.status;
      return true;
    };
    cb.on_chunk = [&](std::string_view data) {
      received.append(data);
      return true;
    };
    StreamRequest req{.url = self + "/moved"};
    req.max_redirects = 5;
    req.https_redirects_only = https_only;
    auto end = client->stream(req, cb);
    // With https_redirects_only the hop to a plain-http address makes the stream fail, and no body
    // is handed on. The round with false shows that the same server does deliver the file.
    if (https_only) {
      EXPECT_FALSE(end);
      EXPECT_TRUE(received.empty());
    } else {
      ASSERT_TRUE(end) << end.error().message;
      EXPECT_EQ(status, 200);
      EXPECT_EQ(received, "the file");
    }
  }
}

TEST(HttpClient, StatusText) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(508), "508 Loop Detected");  // standard codes beyond the common ones
  EXPECT_EQ(status_text(425), "425 Too Early");
  // A code without a registered reason phrase gives the number alone, with no space after it.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace corvale::net
