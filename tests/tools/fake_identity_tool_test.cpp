// build/fake-identity as browser tests use it: started, read its address line, asked, stopped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "firebase_auth.h"
#include "net/http_client.h"

namespace corvale {
namespace {

TEST(FakeIdentityTool, ServesCertificatesAndMintsVerifiableTokens) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(CORVALE_BUILD_DIR "/fake-identity", "fake-identity", "--project-id", "tool-test", nullptr);
    _exit(127);
  }
  close(out[1]);
  // Stops the child on every path out of the test, failed assertions included.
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

  // The overlay it prints is one the configuration loader accepts.
  auto config = config::load_app_config(&info["config"]);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->identity.project_id, "tool-test");

  auto client = net::make_curl_client();
  net::HttpRequest mint;
  mint.method = "POST";
  mint.url = info["mint_url"];
  mint.body = R"({"sub": "A"})";
  auto token = client->send(mint);
  ASSERT_TRUE(token) << token.error().message;
  firebase_auth::TokenVerifier verifier(config->identity, firebase_auth::http_certificate_source(config->identity.certs_url));
  auto verified = verifier.verify_token_for_user(token->body, "A");
  EXPECT_TRUE(verified) << verified.error().message;

  stop.now();
  EXPECT_TRUE(WIFEXITED(stop.status) && WEXITSTATUS(stop.status) == 0);
}

}  // namespace
}  // namespace corvale
