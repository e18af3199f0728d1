// The updater through the program's bridge, pointed at the fake release hosts with a throwaway
// key: the check from a build-folder run (on the simulated platform), and a whole update of a
// copy laid out as an installed bundle (on Linux, so that the restart really starts the new
// program).
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_update_server.h"
#include "host/bridge_client.h"
#include "support/process.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using fakes::FakeUpdateServer;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBuild = CORVALE_BUILD_DIR;
const std::string kBinary = kBuild + "/corvale";

// One run's surroundings: a temporary directory, a fake release host, a signing key and the
// environment handed to the program. The order of the members matters: home and info_file are
// built from dir, which must therefore come first and is also destroyed last.
struct Program {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  std::string info_file = (dir.path() / "ipc.json").string();
  FakeUpdateServer server;
  testing::SigningKey key = testing::make_signing_key();
  std::vector<std::string> env;

  // The config overlay points the program at the fake server and at this run's public key, and the
  // home, data, runtime and temporary directories all lie under dir, so runs do not share state.
  Program() {
    fs::create_directories(home);
    fs::create_directories(dir.path() / "run");
    testing::spit(dir.path() / "config.json", server.config_overlay(testing::pubkey_config(key)).dump());
    env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (dir.path() / "data").string(),
           "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(), "TMPDIR=" + dir.path().string(),
           "CORVALE_CONFIG=" + (dir.path() / "config.json").string()};
  }

  // An info file left by an earlier start is removed first, because the wait takes the file's
  // existence as the sign that the program is up. The wait gives up after 3000 steps of 10 ms,
  // about 30 seconds, and returns the child all the same, so callers assert that the file exists
  // before they go on.
  std::unique_ptr<testing::ChildProcess> start(const std::string& binary, const std::string& platform) {
    fs::remove(info_file);
    auto child = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{binary, "--headless", "--platform", platform, "--ipc-info", info_file}, env,
        (dir.path() / "out.log").string());
    for (int i = 0; i < 3000 && !fs::exists(info_file); ++i) std::this_thread::sleep_for(10ms);
    return child;
  }
  // Reads the info file anew on each call and dereferences the result directly, so it may be
  // called only once start has brought the file into being.
  host::BridgeClient client() const { return host::BridgeClient(*host::read_ipc_info(info_file)); }
  std::string log() const { return testing::slurp(dir.path() / "out.log"); }

  // Publishes a package of 0.6.2 on the second endpoint (the first answers 500); answers the archive.
  std::string publish(const testing::SigningKey& signer, const std::string& program) {
    auto entries = testing::bundle_entries("Corvale Desktop App.app", "0.6.2", program);
    std::string archive = testing::make_tar_gz(entries);
    auto url = server.put_archive("/corvale-0.6.2-linux-x86_64.tar.gz", archive);
    // The failing first endpoint makes every check in these tests depend on falling through to the
    // second.
    server.route(FakeUpdateServer::kEndpoint1, {.status = 500, .body = "unavailable"});
    server.route(FakeUpdateServer::kEndpoint2,
                 {.body = FakeUpdateServer::manifest("0.6.2", url, testing::manifest_signature(signer, archive))});
    return archive;
  }
};

// Turns either outcome into text, so that a call which succeeds when it should be refused shows
// its answer in the failed comparison.
std::string error_of(const Result<json>& r) { return r ? "answered " + r->dump() : r.error().message; }

TEST(UpdaterProgram, ChecksTheEndpointsAndRefusesToUpdateABuildFolder) {
  Program p;
  p.publish(p.key, "#!/bin/sh\n");
  auto child = p.start(kBinary, "sim");
  ASSERT_TRUE(fs::exists(p.info_file)) << p.log();
  auto info = p.client().invoke("plugin:updater|check");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["version"], "0.6.2");
  EXPECT_EQ((*info)["currentVersion"], "0.6.1");

  // The package is signed with the configured key, so the refusal comes from where the program
  // lies and not from the release.
  EXPECT_EQ(
      error_of(p.client().invoke("plugin:updater|download_and_install", {{"onEvent", 1}, {"rid", (*info)["rid"]}})),
      "This copy of Corvale cannot update itself: it was not installed from a release archive.");

  // A 204 from the first endpoint settles the check: the second still offers 0.6.2, yet the answer
  // is null.
  p.server.route(FakeUpdateServer::kEndpoint1, {.status = 204});
  auto none = p.client().invoke("plugin:updater|check");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->is_null());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST(UpdaterProgram, AnInstalledBundleUpdatesItselfAndRestartsIntoTheNewVersion) {
  Program p;
  const fs::path bundle = p.home / "Applications" / "Corvale Desktop App.app";
  const fs::path macos = bundle / "Contents" / "MacOS";
  fs::create_directories(macos);
  std::error_code linked;
  // A hard link saves copying the binary but cannot cross file systems. The error_code overload
  // reports that without throwing, and the copy takes over.
  fs::create_hard_link(kBinary, macos / "corvale", linked);
  if (linked) fs::copy_file(kBinary, macos / "corvale");
  // Links into the build folder are enough for the old version to run. After the update lib must
  // no longer be a link, which shows that the archive's own directory took its place.
  fs::create_directory_symlink(kBuild + "/lib", macos / "lib");
  fs::create_directory_symlink(kBuild + "/resources", macos / "resources");
  // Its own identifier keeps the launch check from seeing copies that other tests run meanwhile.
  testing::spit(bundle / "Contents" / "Info.plist", testing::info_plist("com.corvale.app.updater-test", "0.6.1"));

  auto child = p.start((macos / "corvale").string(), "linux");
  ASSERT_TRUE(fs::exists(p.info_file)) << p.log();
  // The stream is opened before any install begins, so that the channel's first message cannot be
  // missed.
  auto events = host::EventStream::open(p.client().info(), "main");
  ASSERT_TRUE(events) << events.error().message;

  // Signed with another key: refused, and the installation is as it was.
  auto stranger = testing::make_signing_key();
  p.publish(stranger, "#!/bin/sh\nexit 3\n");
  auto info = p.client().invoke("plugin:updater|check");
  ASSERT_TRUE(info && info->is_object()) << error_of(info);
  EXPECT_EQ(
      error_of(p.client().invoke("plugin:updater|download_and_install", {{"onEvent", 5}, {"rid", (*info)["rid"]}})),
      "The update's signature is not valid");
  // Equivalent holds if the hard link worked. If the binary was copied, its size tells it from the
  // 17-byte script that was just refused.
  EXPECT_TRUE(fs::equivalent(macos / "corvale", kBinary) || testing::slurp(macos / "corvale").size() > 1000);
  EXPECT_TRUE(fs::is_symlink(macos / "lib"));

  // The new program records how it was started.
  const fs::path marker = p.home / "restarted-with.txt";
  const std::string program = "#!/bin/sh\necho \"$@\" > \"$HOME/restarted-with.txt\"\n";
  const std::string archive = p.publish(p.key, program);
  // The release has been published again, so a new check is needed to get a rid for it; the old
  // one belongs to the refused package.
  info = p.client().invoke("plugin:updater|check");
  ASSERT_TRUE(info && info->is_object()) << error_of(info);
  auto installed = p.client().invoke("plugin:updater|download_and_install", {{"onEvent", 7}, {"rid", (*info)["rid"]}});
  ASSERT_TRUE(installed) << installed.error().message << "\n" << p.log();
  EXPECT_TRUE(installed->is_null());

  std::vector<json> messages;
  while (messages.empty() || messages.back()["event"] != "Finished") {
    auto m = (*events)->next(10s);
    ASSERT_TRUE(m) << "the channel's messages stopped after " << messages.size();
    // The channel's number is the onEvent given to the install. The refused attempt used 5, so its
    // messages, still in the stream, are passed over here.
    if ((*m)["event"] == "channel:7") messages.push_back((*m)["payload"]);
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  uint64_t sum = 0;
  // Leaves out Started at the front and Finished at the back; writing i + 1 < size avoids
  // subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < messages.size(); ++i) sum += messages[i]["data"]["chunkLength"].get<uint64_t>();
  EXPECT_EQ(sum, archive.size());

  EXPECT_EQ(testing::slurp(macos / "corvale"), program);
  EXPECT_EQ(testing::slurp(macos / "resources" / "notes.txt"), "resources 0.6.2");
  EXPECT_FALSE(fs::is_symlink(macos / "lib"));

  // The program may end before it answers; an answer is a refusal.
  auto restarted = p.client().call("restart_current_app", {{"resumeSetup", false}});
  if (restarted && !*restarted) ADD_FAILURE() << restarted->error().message;
  EXPECT_EQ(child->wait(20000), 0) << p.log();
  // The script creates the file before it writes the line: wait for the whole line.
  for (int i = 0; i < 3000 && !testing::slurp(marker).ends_with('\n'); ++i) std::this_thread::sleep_for(10ms);
  // The comparison is exact, so it also shows that --headless, --platform and --ipc-info from the
  // first start were not handed on.
  EXPECT_EQ(testing::slurp(marker), "--restarted\n");
}

}  // namespace
}  // namespace corvale
