/*
 * Checks the generated application context: first the values stored in it, then the content
 * security policy built from the configuration, then the capability that decides which window may
 * run which command, and last the pages as the bridge serves them. The command tests go through
 * TestApp::invoke with the plugins of page_plugins registered, so an accepted call has to succeed
 * in its plugin and not merely pass the check. File scopes are tested apart, by calling
 * host::check_capability with a capability made by hand. The page test compares what a client
 * receives with the context of the same running app.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/plugins.h"
#include "native/clipboard_plugin.h"
#include "native/launcher.h"
#include "native/pasteboard.h"
#include "shell/http_plugin.h"
#include "support/test_app.h"
#include "util/fs.h"

namespace corvale {
namespace {

using nlohmann::json;

// Handed to TestApp as its configure hook. An allowed row in the capability table asserts on the
// result of the whole call, so the plugins behind those rows are registered here along with the
// rest.
void page_plugins(host::Builder& b) {
  b.plugin(host::make_app_plugin());
  b.plugin(host::make_event_plugin());
  b.plugin(host::make_window_plugin());
  b.plugin(native::make_clipboard_plugin());
  b.plugin(native::make_opener_plugin());
  b.plugin(shell::make_http_plugin());
}

TEST(GeneratedContext, TheMainWindowAndTheCapability) {
  auto ctx = generated_context(host::Platform::Sim);
  ASSERT_TRUE(ctx) << ctx.error().message;
  // at() throws on an empty window list, which fails the test instead of reading past the end.
  const auto& main = ctx->windows.at(0);
  // Width, height, minimum width, minimum height. The minimum width of 720 is what a resize to 500
  // is raised to in the PagePlugins test.
  EXPECT_EQ((std::array<int, 4>{main.width, main.height, main.min_width, main.min_height}),
            (std::array<int, 4>{1120, 780, 720, 560}));
  EXPECT_EQ(main.background, (std::array<uint8_t, 4>{36, 36, 36, 255}));
  EXPECT_EQ(main.theme, host::Theme::Dark);
  ASSERT_TRUE(ctx->capability);
  // Pins the size of the list: granting or withdrawing a command changes this number, so both have
  // to be edited together.
  EXPECT_EQ(ctx->capability->commands.size(), 151u);
  // These labels are the callers the capability accepts. In the table below "settings" and the
  // empty label are not among them, and so even a harmless version query from them is refused.
  EXPECT_EQ(ctx->capability->windows, (std::set<std::string>{"main", "recording_controls", "recording_overlay"}));
  ASSERT_TRUE(ctx->window_icon);
  auto icon = ctx->window_icon();
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_EQ((std::array<uint32_t, 2>{icon->width, icon->height}), (std::array<uint32_t, 2>{32, 32}));
  // Four bytes a pixel without row padding: 32 * 32 * 4 = 4096.
  EXPECT_EQ(icon->rgba.size(), 32u * 32 * 4);
  EXPECT_EQ(ctx->updater_endpoints.size(), 2u);
  EXPECT_EQ(ctx->updater_pubkey.size(), 152u);
  auto page = json::parse(ctx->page_config);
  // On this non-const json, operator[] adds a null for a missing key instead of failing. The size
  // of null is 0, so a missing "identity" or "web" still fails here.
  EXPECT_EQ(page["identity"]["web"].size(), 8u);
  // contains() is also true for a key holding null, so this demands that the key be left out
  // altogether.
  EXPECT_FALSE(page["identity"].contains("auth_emulator_origin"));
  // The simulated platform stands in for macOS; the pages compare the name with "macos".
  EXPECT_EQ(page["platform"], "macos");
  auto on_linux = generated_context(host::Platform::Linux);
  ASSERT_TRUE(on_linux);
  EXPECT_EQ(json::parse(on_linux->page_config)["platform"], "linux");
}

TEST(GeneratedContext, PolicyFromTheConfiguredHosts) {
  auto config = config::load_app_config(nullptr);
  ASSERT_TRUE(config);
  auto csp = content_security_policy(*config);
  // A prefix check, so the order counts: 'self', the backend origin, then the identity and
  // document hosts.
  EXPECT_TRUE(
      csp.starts_with("default-src 'none'; connect-src 'self' https://app.corvale.example "
                      "https://identitytoolkit.googleapis.com https://securetoken.googleapis.com "
                      "https://firestore.googleapis.com"))
      << csp;
  // The leading semicolon shows that frame-src begins a directive of its own and is not the tail
  // of another one.
  EXPECT_NE(csp.find("; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"), std::string::npos);
  EXPECT_TRUE(csp.ends_with("form-action 'none'; frame-ancestors 'none'"));
  EXPECT_NE(csp.find("img-src 'self' asset: data: blob: https://*.gstatic.com https://*.googleapis.com "
                     "https://cdn.corvale.example"),
            std::string::npos);

  // A test configuration's loopback fakes join connect-src, with their sockets.
  json overlay{
      {"identity",
       {{"auth_emulator_origin", "http://127.0.0.1:9099"}, {"document_store_origin", "http://127.0.0.1:8088"}}}};
  auto test_config = config::load_app_config(&overlay);
  ASSERT_TRUE(test_config) << test_config.error().message;
  EXPECT_NE(content_security_policy(*test_config)
                .find("https://www.googleapis.com http://127.0.0.1:9099 ws://127.0.0.1:9099 http://127.0.0.1:8088 "
                      "ws://127.0.0.1:8088; img-src"),
            std::string::npos);
  // An override has to stay on this machine: this origin is refused for its host although it uses
  // https. The refusal comes from loading, before there is a configuration to build a policy from,
  // and names the key by its dotted path.
  json outside{{"identity", {{"document_store_origin", "https://documents.example.com"}}}};
  auto refused = config::load_app_config(&outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Invalid configuration: identity.document_store_origin must be an http(s) origin on a loopback host, not "
            "https://documents.example.com");
}

TEST(Capability, RefusesWhatItDoesNotList) {
  testing::TestApp t({.configure = page_plugins});
  // One call and its outcome. The label field is the calling window, while a "label" inside args
  // is the window acted upon. Messages are compared whole, which tells a command refused outright
  // from one that is granted but whose URL lies outside the scope.
  struct Case {
    const char* cmd;
    json args;
    const char* label;
    const char* error;  // null: allowed
  } cases[] = {
      {"plugin:app|version", json::object(), "main", nullptr},
      {"plugin:app|version", json::object(), "recording_overlay", nullptr},
      {"plugin:app|version", json::object(), "settings", "Not allowed by the capability: plugin:app|version"},
      {"plugin:app|version", json::object(), "", "Not allowed by the capability: plugin:app|version"},
      {"plugin:window|set_position",
       {{"label", "main"}},
       "main",
       "Not allowed by the capability: plugin:window|set_position"},
      {"plugin:window|set_position",
       {{"label", "main"}},
       "recording_controls",
       "Not allowed by the capability: plugin:window|set_position"},
      {"plugin:window|set_position",
       {{"label", "main"}},
       "recording_overlay",
       "Not allowed by the capability: plugin:window|set_position"},
      {"plugin:http|fetch_cancel_body",
       {{"rid", 1}},
       "main",
       "Not allowed by the capability: plugin:http|fetch_cancel_body"},
      {"plugin:opener|open_path",
       {{"path", "/etc/passwd"}},
       "main",
       "Not allowed by the capability: plugin:opener|open_path"},
      {"plugin:http|fetch",
       {{"clientConfig", {{"url", "https://evil.example/api"}}}},
       "main",
       "URL not allowed by the scope: https://evil.example/api"},
      {"plugin:http|fetch",
       {{"clientConfig", {{"url", "http://app.corvale.example/api"}}}},
       "main",
       "URL not allowed by the scope: http://app.corvale.example/api"},
      {"plugin:http|fetch",
       {{"clientConfig", {{"url", "https://app.corvale.example@evil.example/"}}}},
       "main",
       "URL not allowed by the scope: https://app.corvale.example@evil.example/"},
      {"plugin:http|fetch",
       {{"clientConfig", {{"url", "https://app.corvale.example.evil.example/"}}}},
       "main",
       "URL not allowed by the scope: https://app.corvale.example.evil.example/"},
      {"plugin:http|fetch",
       {{"clientConfig", {{"url", 5}}}, {"url", "https://app.corvale.example/api"}},
       "main",
       "URL not allowed by the scope: "},
      {"plugin:http|fetch", {{"clientConfig", {{"url", "https://APP.corvale.example/api/version"}}}}, "main", nullptr},
      {"plugin:opener|open_url", {{"url", "tel:123"}}, "main", nullptr},
      {"plugin:opener|open_url", {{"url", "mailto:care@corvale.example"}}, "main", nullptr},
      {"plugin:opener|open_url", {{"url", "https://corvale.example/help"}}, "main", nullptr},
      {"plugin:opener|open_url", {{"url", "/etc/passwd"}}, "main", "URL not allowed by the scope: /etc/passwd"},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       "main",
       "URL not allowed by the scope: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto r = t.invoke(c.cmd, c.args, c.label);
    if (c.error) {
      // ASSERT ends the test here, so error() is read only from a call that did fail.
      ASSERT_FALSE(r) << c.cmd << " from " << c.label;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.cmd << " from " << c.label << ": " << r.error().message;
    }
  }
  EXPECT_EQ(*t.invoke("plugin:app|version", json::object()), "0.6.1");
  // The simulated desktop keeps a list of what it was asked to open. It holds the tel, mailto and
  // https rows in table order; a refused row that still got through to the opener would raise the
  // count above 3.
  auto opened = t.app().sim("opened", json::object());
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)[0], json({{"kind", "url"}, {"what", "tel:123"}}));
  EXPECT_EQ(opened->size(), 3u);
}

TEST(Capability, FilePathsStayInTheResourceFolder) {
  // The scope needs both patterns: the first admits the folder itself, the second what lies below
  // it. $RESOURCE stands for the root passed as the last argument of the check.
  host::Capability cap{
      .windows = {"main"}, .commands = {"plugin:fs|read_file"}, .fs_scope = {"$RESOURCE", "$RESOURCE/**"}};
  auto root = std::filesystem::temp_directory_path() / "corvale-res";
  std::filesystem::create_directories(root / "models");
  // models/../../etc begins with the root as text but resolves to a sibling of it, and
  // "corvale-res-other/x" shares the leading characters without being inside. A plain prefix
  // comparison would let both pass. The test does not write a.onnx, as the verdict concerns the
  // path and not the file.
  for (auto [path, allowed] : {std::pair{(root / "models" / "a.onnx").string(), true},
                               {root.string(), true},
                               {(root / "models" / ".." / ".." / "etc").string(), false},
                               {std::string("/etc/passwd"), false},
                               {(root.string() + "-other/x"), false}}) {
    auto r = host::check_capability(cap, "main", "plugin:fs|read_file", {{"path", path}}, root);
    EXPECT_EQ(r.has_value(), allowed) << path;
    if (!allowed) {
      // The message repeats the path as it was given, with any ".." still in it.
      EXPECT_EQ(r.error().message, "Path not allowed by the scope: " + path);
    }
  }
}

TEST(EmbeddedPages, ServedDecompressedWithThePolicyOnPagesOnly) {
  testing::TestApp t({.bridge = true});
  auto client = t.client();
  const std::string csp = t.app().context().csp;
  ASSERT_TRUE(csp.starts_with("default-src 'none'; connect-src 'self' https://"));
  // An unknown path is answered with the main page and status 200, and a query string does not
  // change which page is found. These requests carry no token.
  for (const char* target : {"/", "/no/such", "/index.html?label=main"}) {
    auto r = client.request("GET", target, "", {.with_token = false});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->header("Content-Security-Policy"), csp) << target;
    EXPECT_NE(r->body.find("<title>Corvale</title>"), std::string::npos) << target;
    EXPECT_NE(r->body.find(R"(<html lang="en" class="dark">)"), std::string::npos) << target;
  }
  auto overlay = client.request("GET", "/src/overlay/", "", {.with_token = false});
  ASSERT_TRUE(overlay);
  // The title tells the overlay's own page from the main page that unknown paths receive.
  EXPECT_NE(overlay->body.find("<title>Corvale Overlay</title>"), std::string::npos);
  EXPECT_EQ(overlay->header("Content-Security-Policy"), csp);

  // Every script the main page names, and the brand mark, come back as built.
  auto page = client.request("GET", "/", "", {.with_token = false})->body;
  std::vector<std::string> scripts;
  // Each hit is read up to the closing quote, so href="/assets/a.js" yields /assets/a.js. The ++at
  // steps past the hit; without it find would return the same position forever. A script named
  // twice is merely requested twice.
  for (size_t at = 0; (at = page.find("/assets/", at)) != std::string::npos; ++at) {
    auto end = page.find('"', at);
    if (auto name = page.substr(at, end - at); name.ends_with(".js")) scripts.push_back(name);
  }
  // Also keeps the loop over the scripts below from passing on an empty list.
  ASSERT_GE(scripts.size(), 2u);  // the entry and the shared chunk
  // The sign-in view needs the identity client at once: it is fetched beside the entry. The page
  // carries its configuration, so nothing waits for a request of its own.
  EXPECT_NE(page.find(R"(<link rel="modulepreload" crossorigin href="/assets/identityClient-)"), std::string::npos);
  const auto block = page.find(R"(<script id="corvale-config" type="application/json">)");
  ASSERT_NE(block, std::string::npos);
  // The JSON lies between the '>' that ends the opening tag and the next closing script tag.
  const auto inline_start = page.find('>', block) + 1;
  EXPECT_EQ(json::parse(page.substr(inline_start, page.find("</script>", inline_start) - inline_start))["backend_origin"],
            "https://app.corvale.example");
  EXPECT_EQ(overlay->body.find("identityClient"), std::string::npos);
  for (const auto& s : scripts) {
    auto r = client.request("GET", s, "", {.with_token = false});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << s;
    EXPECT_EQ(r->header("Content-Type"), "text/javascript; charset=utf-8") << s;
    EXPECT_EQ(r->header("Content-Security-Policy"), std::nullopt) << s;
    // Status 200 alone proves little, since a missing script would be answered with the main page.
    // The absent doctype shows that a script came back.
    EXPECT_EQ(r->body.find("<!doctype"), std::string::npos) << s;
  }
  // The middle of the file name is not fixed here, so the asset is found by its beginning and its
  // extension.
  std::string mark_key;
  for (const auto& a : t.app().context().assets)
    if (a.key.starts_with("/assets/corvale-mark-") && a.key.ends_with(".png")) mark_key = a.key;
  ASSERT_FALSE(mark_key.empty());
  auto png = client.request("GET", mark_key, "", {.with_token = false});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->header("Content-Type"), "image/png");
  EXPECT_EQ(png->header("Content-Security-Policy"), std::nullopt);
  // Compared byte for byte with the source image, so a body left compressed or altered on the way
  // would fail.
  EXPECT_EQ(png->body, *util::read_file(std::filesystem::path(CORVALE_SOURCE_DIR) / "resources" / "corvale-mark.png"));

  auto config = client.request("GET", "/app-config.json", "", {.with_token = false});
  ASSERT_TRUE(config);
  // The content type shows that this address has an answer of its own and does not fall back to
  // the main page.
  EXPECT_EQ(config->header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(config->body)["backend_origin"], "https://app.corvale.example");
}

TEST(PagePlugins, ClipboardWindowAndEvents) {
  testing::TestApp t({.configure = page_plugins});
  ASSERT_TRUE(t.invoke("plugin:clipboard-manager|write_text", {{"text", "x"}}));
  auto board = t.app().sim("pasteboard", json::object());
  ASSERT_TRUE(board) << board.error().message;
  EXPECT_EQ((*board)["plain"], "x");
  // Writing text leaves the html flavour null, not an empty string.
  EXPECT_EQ((*board)["html"], nullptr);

  // Each side is limited separately: 500 is raised to the minimum of 720, while 900 is above the
  // minimum of 560 and stays.
  ASSERT_TRUE(t.invoke("plugin:window|set_size", {{"label", "main"}, {"width", 500}, {"height", 900}}));
  auto w = t.app().window("main")->geometry();
  EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{720, 900}));  // held to the minimum
  auto none = t.invoke("plugin:window|start_dragging", {{"label", "nowhere"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Window not found: nowhere");

  // A null target and a missing one are both accepted, and two listeners on the same event get
  // different ids.
  auto a = t.invoke("plugin:event|listen", {{"event", "x"}, {"target", nullptr}});
  auto b = t.invoke("plugin:event|listen", {{"event", "x"}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(t.invoke("plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}}));
  // Waiting first matters, because named() may still be empty and [0] would then be out of range.
  ASSERT_TRUE(t.events().wait_for("page-said"));
  EXPECT_EQ(t.events().named("page-said")[0].payload, json({{"n", 1}}));
}

}  // namespace
}  // namespace corvale
