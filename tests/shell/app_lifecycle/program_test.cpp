// The program through its bridge on the simulated platform: the build identity, the restart,
// the permission commands and the web back-end request, and the launch check of a copy laid
// out as a bundle.
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/loopback_https.h"
#include "host/bridge_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBuild = CORVALE_BUILD_DIR;
const std::string kBinary = kBuild + "/corvale";

// The members are initialised in this order, so dir has to come first: home, info_file and env are
// built from its path. HOME, XDG_DATA_HOME and TMPDIR all point inside it, which keeps a run away
// from the user's real folders.
struct Program {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  std::string info_file = (dir.path() / "ipc.json").string();
  std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                  "TMPDIR=" + dir.path().string()};
  Program() { fs::create_directories(home); }

  std::vector<std::string> argv(const std::string& binary) const {
    return {binary, "--headless", "--platform", "sim", "--ipc-info", info_file};
  }
  // Starts the given binary and returns once its info file exists or the wait runs out. A timeout
  // is not reported here, so callers assert that the file exists before they call client().
  std::unique_ptr<testing::ChildProcess> start(const std::string& binary) {
    // A file left by an earlier start in the same Program would end the wait at once and send
    // client() to a process that has gone.
    fs::remove(info_file);
    auto child = std::make_unique<testing::ChildProcess>(argv(binary), env, (dir.path() / "out.log").string());
    // 2000 rounds of 10 ms give the program about 20 s to come up.
    for (int i = 0; i < 2000 && !fs::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    return child;
  }
  // The result of read_ipc_info is dereferenced unchecked, so the info file must be there and
  // readable.
  host::BridgeClient client() const { return host::BridgeClient(*host::read_ipc_info(info_file)); }

  // A copy of the program as <where>/Contents/MacOS/corvale, its libraries and resources beside it.
  std::string lay_out_bundle(const fs::path& where) const {
    const auto macos = where / "Contents" / "MacOS";
    fs::create_directories(macos);
    // A hard link is the binary at a path of its own, without copying 200 MB.
    std::error_code linked;
    // The error_code overload reports failure instead of throwing, for example when the build and
    // temporary directories lie on different file systems; the copy below then takes over.
    fs::create_hard_link(kBinary, macos / "corvale", linked);
    if (linked) fs::copy_file(kBinary, macos / "corvale");
    fs::create_directory_symlink(kBuild + "/lib", macos / "lib");
    fs::create_directory_symlink(kBuild + "/resources", macos / "resources");
    testing::spit(where / "Contents" / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "  <key>CFBundleIdentifier</key>\n  <string>com.corvale.app</string>\n"
                  "  <key>CFBundleShortVersionString</key>\n  <string>0.6.1</string>\n</dict>\n</plist>\n");
    return (macos / "corvale").string();
  }
};

// A success becomes "answered ..." with the reply, so a comparison with an expected error fails
// and prints what came back.
std::string error_of(const Result<json>& r) { return r ? "answered " + r->dump() : r.error().message; }

TEST(Program, IdentityRestartAndPermissionsThroughTheBridge) {
  Program p;
  auto printed = testing::run_process({kBinary, "--build-info"}, p.env);
  ASSERT_EQ(printed.status, 0);
  auto child = p.start(kBinary);
  ASSERT_TRUE(fs::exists(p.info_file));
  auto c = p.client();
  auto identity = c.invoke("get_build_identity");
  ASSERT_TRUE(identity) << identity.error().message;
  // The command line prints the identity with a newline at its end, and the bridge returns the
  // bare JSON; apart from that the two must match byte for byte.
  EXPECT_EQ(identity->dump() + "\n", printed.out);

  EXPECT_EQ(error_of(c.invoke("restart_current_app", {{"resumeSetup", true}})),
            "Restart the development app from your terminal.");
  // A negative count is refused while the arguments are read, whereas 0 is a valid count that
  // answers false.
  auto negative = c.invoke("is_accessibility_trusted_with_retry", {{"maxAttempts", -1}, {"delayMs", 0}});
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message.find("invalid value"), std::string::npos) << negative.error().message;
  EXPECT_EQ(c.invoke("is_accessibility_trusted_with_retry", {{"maxAttempts", 0}, {"delayMs", 0}}), Result<json>(false));
  ASSERT_TRUE(c.sim("permissions", {{"microphone", "restricted"}}));
  EXPECT_EQ(c.invoke("microphone_permission_status"), Result<json>("restricted"));

  // SIGTERM counts as an orderly end: the exit status is 0.
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST(Program, WebBackEndRequestsThroughTheBridge) {
  Program p;
  // Two targets give fixed answers; any other echoes its method and target, which lets the test
  // see what reached the server.
  fakes::LoopbackHttpsServer backend(p.dir.path() / "ca.pem", [](const fakes::HttpRequest& req) {
    fakes::HttpResponse res;
    const std::string target(req.target());
    if (target == "/nf") {
      res.result(http::status::not_found);
      res.body() = "nf";
    } else if (target == "/moved") {
      res.result(http::status::found);
      res.set(http::field::location, "https://localhost/elsewhere");
    } else {
      res.result(http::status::ok);
      res.body() = std::string(req.method_string()) + " " + target;
    }
    return res;
  });
  const auto config = p.dir.path() / "config.json";
  testing::spit(config,
                json{{"backend_origin", backend.origin()}, {"extra_ca_file", backend.ca_file().string()}}.dump());
  // The environment is handed over when the child is created, so this has to come before start().
  p.env.push_back("CORVALE_CONFIG=" + config.string());
  auto child = p.start(kBinary);
  ASSERT_TRUE(fs::exists(p.info_file));
  auto c = p.client();
  const std::string port = std::to_string(backend.port());
  // Without headers the argument is sent as JSON null rather than left out.
  auto request = [&](std::string method, std::string url, json headers = nullptr) {
    return c.invoke("native_http_request", {{"method", method}, {"url", url}, {"headers", headers}});
  };

  // Having the backend's port is not enough: plain http is refused, and so are the loopback
  // addresses written as numbers.
  for (const std::string& url :
       std::vector<std::string>{"http://localhost:" + port + "/x", "https://other.example/x",
                                "https://127.0.0.1:" + port + "/x", "https://[::1]:" + port + "/x"})
    EXPECT_EQ(error_of(request("GET", url)), "Destination not allowed") << url;
  EXPECT_EQ(error_of(request("GET", "mailto:a@b")), "Missing host");
  EXPECT_EQ(error_of(request("GET", "/api/x")), "Invalid URL: relative URL without a base");
  EXPECT_EQ(error_of(request("HEAD", backend.origin() + "/x")), "Unsupported method: HEAD");
  // The refusals above happen before anything is sent. The count of 3 at the end also relies on
  // this list being empty here.
  EXPECT_TRUE(backend.requests().empty());

  // The method arrives in capitals although it was given as "patch", and header names are matched
  // whatever their case. The cookie header is dropped while the other four get through.
  EXPECT_EQ(request("patch", backend.origin() + "/p",
                    {{"COOKIE", "s=1"},
                     {"Authorization", "Bearer t"},
                     {"ACCEPT", "application/json"},
                     {"content-TYPE", "text/plain"},
                     {"x-TimeZone", "UTC"}}),
            Result<json>(json::array({200, "PATCH /p"})));
  auto sent = backend.requests().back();
  EXPECT_EQ(sent.count(http::field::cookie), 0u);
  EXPECT_EQ(sent[http::field::authorization], "Bearer t");
  EXPECT_EQ(sent[http::field::accept], "application/json");
  EXPECT_EQ(sent[http::field::content_type], "text/plain");
  EXPECT_EQ(sent["x-timezone"], "UTC");
  EXPECT_EQ(request("GET", backend.origin() + "/nf"), Result<json>(json::array({404, "nf"})));
  // A redirect is handed back as it is, with its empty body, and not followed.
  EXPECT_EQ(request("GET", backend.origin() + "/moved"), Result<json>(json::array({302, ""})));
  // The three are the PATCH, /nf and /moved.
  EXPECT_EQ(backend.requests().size(), 3u);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST(Program, ABundleOutsideTheInstallTargetsEndsWithoutAWindow) {
  Program p;
  // Downloads is not a place the app may run from, so the launch check ends the process before it
  // writes the info file.
  auto exe = p.lay_out_bundle(p.home / "Downloads" / "Corvale.app");
  auto run = testing::run_process(p.argv(exe), p.env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(p.info_file));
  EXPECT_FALSE(fs::exists(p.home / "Applications" / "Corvale Desktop App.app"));  // "Quit" changed nothing
}

TEST(Program, TheInstalledBundleStartsAndRestarts) {
  Program p;
  const auto installed = p.home / "Applications" / "Corvale Desktop App.app";
  auto exe = p.lay_out_bundle(installed);

  auto child = p.start(exe);
  ASSERT_TRUE(fs::exists(p.info_file)) << testing::slurp(p.dir.path() / "out.log");
  (void)p.client().call("restart_current_app", {{"resumeSetup", false}});  // it may end before it answers
  // The restart command has to end this process by itself, with status 0; no signal is sent.
  EXPECT_EQ(child->wait(20000), 0);

  child = p.start(exe);
  ASSERT_TRUE(fs::exists(p.info_file));
  // The bundle is damaged while its program runs. The restart is then refused and the process
  // stays up, which is why it still needs the SIGTERM below.
  fs::remove(installed / "Contents" / "Info.plist");
  EXPECT_EQ(error_of(p.client().invoke("restart_current_app", {{"resumeSetup", false}})),
            "This app has moved. Reopen Corvale from Applications.");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace corvale
