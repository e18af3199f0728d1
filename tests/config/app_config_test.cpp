/*
 * Checks how an optional JSON overlay is laid over the built-in configuration and which addresses
 * the result may hold. load_app_config takes null for the built-in values alone, or an overlay
 * that is merged by key and then refused as a whole at a bad key, type or address.
 * load_app_config_file puts reading and parsing in front of that, and check_address is the address
 * rule by itself. Refusals are compared word for word because they name the key by its dotted path
 * together with the offending value.
 */
#include "config/app_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvale::config {
namespace {

using nlohmann::json;

TEST(AppConfig, BuiltInValuesLoad) {
  auto c = load_app_config(nullptr);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->identity.expected_issuer(), c->identity.issuer_origin + "/" + c->identity.project_id);
  EXPECT_FALSE(c->updater.endpoints.empty());
  EXPECT_EQ(json::parse(builtin_json())["backend_origin"], c->backend_origin);
}

TEST(AppConfig, OverlayMergesNestedObjectsKeyByKey) {
  json overlay = {{"backend_origin", "http://127.0.0.1:8123"},
                  {"identity", {{"certs_url", "http://localhost:9000/certs"}}},
                  {"updater", {{"endpoints", {"http://[::1]:7000/latest.json"}}}}};
  // Untouched keys are compared with this second load rather than with literals, so the test holds
  // when the built-in values change.
  auto base = load_app_config(nullptr);
  auto c = load_app_config(&overlay);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->backend_origin, "http://127.0.0.1:8123");
  EXPECT_EQ(c->identity.certs_url, "http://localhost:9000/certs");
  EXPECT_EQ(c->identity.project_id, base->identity.project_id);
  // Objects merge, but a list is replaced whole: the built-in endpoints are gone, not extended.
  EXPECT_EQ(c->updater.endpoints, std::vector<std::string>{"http://[::1]:7000/latest.json"});
  EXPECT_EQ(c->updater.pubkey, base->updater.pubkey);
  EXPECT_EQ(c->model_host, base->model_host);
}

TEST(AppConfig, RefusedOverlays) {
  const std::pair<json, std::string> cases[] = {
      {{{"backend_origin", "http://app.corvale.example"}},
       "Invalid configuration: backend_origin may use http:// only for a loopback host, not http://app.corvale.example"},
      {{{"live_dictate_origin", "ws://10.0.0.2:80"}},
       "Invalid configuration: live_dictate_origin may use ws:// only for a loopback host, not ws://10.0.0.2:80"},
      {{{"identity", {{"certs_url", "http://127.0.0.1.evil.example/certs"}}}},
       "Invalid configuration: identity.certs_url may use http:// only for a loopback host, not http://127.0.0.1.evil.example/certs"},
      // A name that only looks numeric goes to the resolver, not to 127.0.0.1.
      {{{"model_host", "http://4294967423.0.0.1/"}},
       "Invalid configuration: model_host may use http:// only for a loopback host, not http://4294967423.0.0.1/"},
      {{{"model_host", "http://127.0.0.256/"}},
       "Invalid configuration: model_host may use http:// only for a loopback host, not http://127.0.0.256/"},
      {{{"model_host", "http://localhost@evil.example/"}},
       "Invalid configuration: model_host may not carry user information: http://localhost@evil.example/"},
      {{{"model_host", "http://0127.0.0.1/"}},
       "Invalid configuration: model_host may use http:// only for a loopback host, not http://0127.0.0.1/"},
      // Parsers disagree on userinfo and backslashes; a plain-text address to loopback needs neither.
      {{{"model_host", "http://evil.example\\@127.0.0.1/"}},
       "Invalid configuration: model_host may not carry user information: http://evil.example\\@127.0.0.1/"},
      {{{"model_host", "http://user:pw@127.0.0.1/"}},
       "Invalid configuration: model_host may not carry user information: http://user:pw@127.0.0.1/"},
      {{{"model_host", "ftp://127.0.0.1/"}},
       "Invalid configuration: model_host must use https:// or wss://, not ftp://127.0.0.1/"},
      {{{"model_host", "not an address"}}, "Invalid configuration: model_host is not a valid address: not an address"},
      {{{"updater", {{"endpoints", {"http://updates.example/latest.json"}}}}},
       "Invalid configuration: updater.endpoints may use http:// only for a loopback host, not http://updates.example/latest.json"},
      {{{"identity", {{"project", "x"}}}}, "Invalid configuration: unknown key identity.project"},
      {{{"identity", "x"}}, "Invalid configuration: identity must be an object"},
      {{{"backend_origin", 5}}, "Invalid configuration: backend_origin must be a string"},
      {{{"updater", {{"endpoints", "https://a.example"}}}},
       "Invalid configuration: updater.endpoints must be a list of strings"},
      {json::array(), "Invalid configuration: the overlay must be a JSON object"},
  };
  for (const auto& [overlay, message] : cases) {
    SCOPED_TRACE(overlay.dump());
    auto c = load_app_config(&overlay);
    // Must end the test here, because error() below needs a failed result.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, message);
  }
}

TEST(AppConfig, LoopbackForms) {
  for (const char* url : {"http://127.0.0.1:8123", "http://127.255.0.9/x", "http://localhost:9/", "http://[::1]:7000/",
                          "ws://127.0.0.1:1/v1/dictate"}) {
    SCOPED_TRACE(url);
    json overlay = {{"live_dictate_origin", url}};
    auto c = load_app_config(&overlay);
    // The streamed text is evaluated only when the expectation fails, so error() is not touched on
    // a successful load.
    EXPECT_TRUE(c) << c.error().message;
  }
}

// Plain https:// and wss:// addresses are judged without the URL parser; every other form still
// goes through it and keeps its verdict.
TEST(AppConfig, SecureAddressForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.googleapis.com/robot/v1/x509/securetoken@system.gserviceaccount.com", nullptr},
      {"wss://live.corvale.example/v1/dictate", nullptr},
      {"https://app.corvale.example", nullptr},
      {"https://user@app.corvale.example:8443/x?y=1#z", nullptr},
      {"HTTPS://App.Corvale.Example/", nullptr},
      {"https://10.0.0.2/", nullptr},
      {"https://exa mple.com/", "url is not a valid address: https://exa mple.com/"},
      {"https://app.corvale.example:99999/", "url is not a valid address: https://app.corvale.example:99999/"},
      {"http://app.corvale.example/", "url may use http:// only for a loopback host, not http://app.corvale.example/"},
  };
  for (const auto& [url, refusal] : cases) {
    SCOPED_TRACE(url);
    // The first argument is the label that opens the message. The "Invalid configuration: " in
    // front of it appears only when the loader reports.
    auto r = check_address("url", url);
    if (!refusal) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, refusal);
    }
  }
}

TEST(AppConfig, OverlayFile) {
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("corvale-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto good = dir / "good.json", bad = dir / "bad.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(good) << R"({"model_host": "http://127.0.0.1:4000"})";
  std::ofstream(bad) << R"({"model_host": )";
  auto c = load_app_config_file(good.string());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->model_host, "http://127.0.0.1:4000");
  auto b = load_app_config_file(bad.string());
  ASSERT_FALSE(b);
  // Only the start is compared; what follows is the JSON parser's own wording.
  EXPECT_TRUE(b.error().message.starts_with("Invalid configuration: " + bad.string() + " is not valid JSON: "));
  auto missing = load_app_config_file((dir / "missing.json").string());
  // A file that was asked for by name and cannot be read is an error, with no quiet return to the
  // built-in values.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Invalid configuration: cannot read " + (dir / "missing.json").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvale::config
