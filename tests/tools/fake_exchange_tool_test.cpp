// build/fake-exchange as browser tests use it: started, read its address line, scripted, stopped.
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "net/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

// Exchanges go to the child's own address, while scripted replies are posted to a separate one.
// The two exchanges and their order matter, because the final count includes both.
TEST(FakeExchangeTool, ServesTheExchangeAndTakesScriptedReplies) {
  testing::TempDir dir;
  const std::string output = (dir.path() / "out.txt").string();
  testing::ChildProcess child({CORVALE_BUILD_DIR "/fake-exchange", "--custom-token", "tool-token"}, {}, output);
  auto line = testing::first_line(output);
  // Without the printed line there is no address to use, so the test stops here.
  ASSERT_TRUE(line);
  auto info = nlohmann::json::parse(*line);
  auto config = config::load_app_config(&info["config"]);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->backend_origin, info["url"]);

  auto client = net::make_curl_client();
  auto post = [&](const std::string& url, const std::string& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return client->send(r);
  };
  // A code that the tool never issued gets its built-in refusal, before anything is scripted.
  auto unknown = post(info["exchange_url"], R"({"code":"never-issued","codeVerifier":"v"})");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(unknown->status, 400);

  // The scripted status and body replace the normal answer to the next exchange, whatever its
  // code.
  ASSERT_TRUE(post(info["reply_url"], R"({"status": 503, "body": "down"})"));
  auto scripted = post(info["exchange_url"], R"({"code":"c","codeVerifier":"v"})");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->body, "down");

  net::HttpRequest list;
  list.url = info["url"].get<std::string>() + "/_fake/exchanges";
  auto seen = client->send(list);
  ASSERT_TRUE(seen);
  // The refused and the scripted exchange are both recorded; the post that set up the reply is not
  // counted.
  EXPECT_EQ(nlohmann::json::parse(seen->body).size(), 2u);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace corvale
