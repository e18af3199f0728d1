// build/fake-identity as browser tests use it: started, read its address line, asked, stopped.
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "net/http_client.h"
#include "security/firebase_auth.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

// Follows one identity through the tool: the project given on the command line comes back in the
// printed overlay, passes the configuration loader, and then decides which tokens the verifier
// accepts.
TEST(FakeIdentityTool, ServesCertificatesAndMintsVerifiableTokens) {
  testing::TempDir dir;
  const std::string output = (dir.path() / "out.txt").string();
  testing::ChildProcess child({CORVALE_BUILD_DIR "/fake-identity", "--project-id", "tool-test"}, {}, output);
  auto line = testing::first_line(output);
  ASSERT_TRUE(line);
  auto info = nlohmann::json::parse(*line);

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
  // The reply body is the bare token, not JSON, so it goes to the verifier as it is.
  ASSERT_TRUE(token) << token.error().message;
  // Built from the loaded configuration, not the raw line, so a certificate address lost in
  // loading would fail here.
  firebase_auth::TokenVerifier verifier(config->identity,
                                        firebase_auth::http_certificate_source(config->identity.certs_url));
  auto verified = verifier.verify_token_for_user(token->body, "A");
  EXPECT_TRUE(verified) << verified.error().message;

  // The tool must exit by itself with code 0 when asked to terminate.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace corvale
