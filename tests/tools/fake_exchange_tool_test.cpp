// build/fake-exchange as browser tests use it: started, read its address line, scripted, stopped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "net/http_client.h"

namespace corvale {
namespace {

TEST(FakeExchangeTool, ServesTheExchangeAndTakesScriptedReplies) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(CORVALE_BUILD_DIR "/fake-exchange", "fake-exchange", "--custom-token", "tool-token", nullptr);
    _exit(127);
  }
  close(out[1]);
  struct Stop {
    pid_t pid;
    int status = -1;
    void now() {
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      pid = 0;
    }
    ~Stop() { now(); }
  } stop{pid};
  FILE* child_out = fdopen(out[0], "r");
  char line[4096] = {0};
  bool got_line = std::fgets(line, sizeof line, child_out) != nullptr;
  std::fclose(child_out);
  ASSERT_TRUE(got_line);
  auto info = nlohmann::json::parse(line);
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
  auto unknown = post(info["exchange_url"], R"({"code":"never-issued","codeVerifier":"v"})");
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_EQ(unknown->status, 400);

  ASSERT_TRUE(post(info["reply_url"], R"({"status": 503, "body": "down"})"));
  auto scripted = post(info["exchange_url"], R"({"code":"c","codeVerifier":"v"})");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->body, "down");

  net::HttpRequest list;
  list.url = info["url"].get<std::string>() + "/_fake/exchanges";
  auto seen = client->send(list);
  ASSERT_TRUE(seen);
  EXPECT_EQ(nlohmann::json::parse(seen->body).size(), 2u);

  stop.now();
  EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0);
}

}  // namespace
}  // namespace corvale
