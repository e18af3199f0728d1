/*
 * Drives Updater directly against a fake release server, or against a stub HTTP client where the
 * transfer itself has to misbehave. The usual path is to publish a package, check for it, and pass
 * the rid from the answer to download_and_install, which reports its progress through a callback.
 * Afterwards the tests look at the bundle on disk: a success must have replaced the program, and a
 * refusal must have left the old one with nothing beside it.
 */
#include "updater/updater.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_update_server.h"
#include "net/http_client.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/update_signing.h"

namespace corvale::updater {
namespace {

namespace fs = std::filesystem;
using fakes::FakeUpdateServer;
using nlohmann::json;
using Reply = FakeUpdateServer::Reply;

constexpr std::string_view kNoManifest = "Could not fetch a valid release manifest from the update endpoints";

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so an archive
// holding n of them stays about that large, which the tests of progress and caps rely on.
std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The members build on one another in order: server before endpoints, key before pubkey, dir
// before bundle, exe and running. A test changes endpoints or pubkey before it calls make, while
// running is read through a callback and can be changed under an updater that already exists.
struct UpdaterTest : ::testing::Test {
  FakeUpdateServer server;
  testing::SigningKey key = testing::make_signing_key();
  testing::TempDir dir;
  fs::path bundle = dir.path() / "Applications" / "Corvale Desktop App.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "corvale";
  std::optional<fs::path> running = exe;
  std::string pubkey = testing::pubkey_config(key);
  std::vector<std::string> endpoints = {server.url() + FakeUpdateServer::kEndpoint1,
                                        server.url() + FakeUpdateServer::kEndpoint2};

  // The bundle is always written as 0.6.1, the same version that the updaters are told they are.
  void SetUp() override { testing::write_bundle(bundle, "0.6.1", "old program"); }

  std::unique_ptr<Updater> make() {
    return std::make_unique<Updater>(UpdaterOptions{.endpoints = endpoints,
                                                    .pubkey = pubkey,
                                                    .current_version = "0.6.1",
                                                    .executable = [this] { return running; },
                                                    .client = {}});
  }

  // Publishes a signed package of `version` (its archive holding the new bundle) on endpoint 1.
  std::string publish(const std::string& version, bool announce_length = true,
                      const testing::SigningKey* signer = nullptr) {
    // The program's text carries the version, so a test can tell from the file's content which
    // release was installed.
    auto entries = testing::bundle_entries("Corvale Desktop App.app", version, "new program " + version);
    // With 300,000 incompressible bytes the archive spans several 64 KiB pieces and exceeds each
    // of the download caps tried below.
    entries.push_back({"Corvale Desktop App.app/Contents/MacOS/resources/blob.bin", testing::TarEntry::Kind::File,
                       random_bytes(300'000)});
    std::string archive = testing::make_tar_gz(entries);
    auto url = server.put_archive("/releases/" + version + ".tar.gz", archive, announce_length);
    // Routing happens last because the manifest needs both the archive's URL and a signature over
    // its final bytes. Without a signer the fixture's own key signs, and then the signature
    // matches pubkey.
    server.route(FakeUpdateServer::kEndpoint1,
                 {.body = FakeUpdateServer::manifest(version, url,
                                                     testing::manifest_signature(signer ? *signer : key, archive))});
    return archive;
  }
};

TEST_F(UpdaterTest, CheckFallsThroughFailingEndpoints) {
  const std::string good = FakeUpdateServer::manifest("0.6.2", "https://cdn.example/u.tar.gz", "c2ln");
  // The table separates two kinds of answer. A failure, a body that is no valid manifest or an
  // archive URL that is not acceptable moves the check on to the next endpoint. A valid manifest
  // with nothing newer for this platform, or a 204, ends the check with null even though the
  // second endpoint offers 0.6.2.
  struct Case {
    const char* name;
    std::optional<Reply> first;  // none: the first endpoint refuses the connection
    Reply second;
    std::string expect;  // "0.6.2", "null" or the error
  } cases[] = {
      {"500 then a manifest", Reply{.status = 500, .body = "oops"}, {.body = good}, "0.6.2"},
      {"refused then a manifest", std::nullopt, {.body = good}, "0.6.2"},
      {"not a manifest", Reply{.body = "<html>"}, {.body = good}, "0.6.2"},
      {"redirect not followed", Reply{.status = 302, .body = good}, {.body = good}, "0.6.2"},
      {"four-part version",
       Reply{.body = FakeUpdateServer::manifest("0.6.1.0", "https://x/u", "c")},
       {.body = good},
       "0.6.2"},
      {"no content", Reply{.status = 204}, {.body = good}, "null"},
      {"same version", Reply{.body = FakeUpdateServer::manifest("0.6.1", "https://x/u", "c")}, {.body = good}, "null"},
      {"older version", Reply{.body = FakeUpdateServer::manifest("0.6.0", "https://x/u", "c")}, {.body = good}, "null"},
      {"no linux entry", Reply{.body = R"({"version": "0.7.0", "platforms": {}})"}, {.body = good}, "null"},
      {"plain-http archive off the machine",
       Reply{.body = FakeUpdateServer::manifest("0.6.2", "http://cdn.example/u", "c")},
       {.status = 404},
       std::string(kNoManifest)},
      {"every endpoint fails", Reply{.status = 500}, {.status = 503}, std::string(kNoManifest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with no recorded requests, which the count further down
    // depends on.
    FakeUpdateServer fresh;
    // Port 1 on the loopback address stands for a host that refuses connections, as nothing is
    // expected to listen there.
    endpoints = {c.first ? fresh.url() + FakeUpdateServer::kEndpoint1 : "http://127.0.0.1:1/latest.json",
                 fresh.url() + FakeUpdateServer::kEndpoint2};
    if (c.first) fresh.route(FakeUpdateServer::kEndpoint1, *c.first);
    fresh.route(FakeUpdateServer::kEndpoint2, c.second);
    auto answer = make()->check();
    if (c.expect == kNoManifest) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, kNoManifest);
    } else if (c.expect == "null") {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(fresh.requests().size(), c.first ? 1u : 0u);  // the second endpoint was not asked
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ((*answer)["version"], "0.6.2");
      EXPECT_EQ((*answer)["currentVersion"], "0.6.1");
      EXPECT_EQ((*answer)["date"], "2026-12-01T10:00:00Z");
      EXPECT_EQ((*answer)["body"], "Release 0.6.2");
      EXPECT_EQ((*answer)["rawJson"]["version"], "0.6.2");
      EXPECT_TRUE((*answer)["rid"].is_number_unsigned());
    }
  }
}

TEST_F(UpdaterTest, AMissingOrMalformedKeyRefusesTheCheck) {
  publish("0.6.2");
  auto updater = make();
  // A successful check with the good key comes first, so the refusals that follow can only be due
  // to the key.
  auto info = updater->check();
  ASSERT_TRUE(info);
  for (std::string bad : {std::string(), std::string("bm90IGEga2V5")}) {
    pubkey = bad;
    // Building an updater with a bad key succeeds; it is check that reports the error, even with a
    // good release waiting.
    auto broken = make();
    auto checked = broken->check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "No valid update key is configured");
  }
}

TEST_F(UpdaterTest, InstallsASignedPackageReportingProgress) {
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce);
    // The first round leaves 0.6.2 installed, so the bundle is laid out afresh before the second.
    fs::remove_all(bundle);
    testing::write_bundle(bundle, "0.6.1", "old program");
    const std::string archive = publish("0.6.2", announce);
    auto updater = make();
    auto info = updater->check();
    ASSERT_TRUE(info && info->is_object());
    std::vector<json> events;
    auto done =
        updater->download_and_install((*info)["rid"].get<uint64_t>(), [&](const json& e) { events.push_back(e); });
    ASSERT_TRUE(done) << done.error().message;

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    // When the server announces no length, the field is left out of the event altogether instead
    // of being sent as zero.
    if (announce)
      EXPECT_EQ(events.front()["data"]["contentLength"], archive.size());
    else
      EXPECT_FALSE(events.front()["data"].contains("contentLength"));
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, archive.size());
    // Bounds the number of Progress events, which is the total less Started and Finished. An
    // archive of 310,000 bytes allows 4 + 1 + 10 = 15 of them, so reporting every small network
    // read on its own would fail. The subtraction cannot wrap, since at least 3 events were
    // asserted above.
    EXPECT_LE(events.size() - 2, archive.size() / (64 * 1024) + 1 + 10);  // pieces are gathered

    EXPECT_EQ(testing::slurp(exe), "new program 0.6.2");
    EXPECT_EQ(testing::slurp(bundle / "Contents/MacOS/lib/libexample.so"), "library 0.6.2");
    // The bundle is the only entry left in its folder, so working directories and set-aside copies
    // made next to it are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1);
    // A finished release is no longer a handle.
    auto again = updater->download_and_install((*info)["rid"].get<uint64_t>(), [](const json&) {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Unknown update");
  }
}

TEST_F(UpdaterTest, RefusalsLeaveTheInstallationAsItWas) {
  // Checks content and surroundings alike: the old program is in place, and nothing but the bundle
  // lies in its folder.
  auto expect_unchanged = [&] {
    EXPECT_EQ(testing::slurp(exe), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1);
  };
  auto other = testing::make_signing_key();
  publish("0.6.2", true, &other);
  auto updater = make();
  auto info = updater->check();
  ASSERT_TRUE(info && info->is_object());
  const uint64_t rid = (*info)["rid"];
  std::vector<json> events;
  auto r = updater->download_and_install(rid, [&](const json& e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The update's signature is not valid");
  // Finished marks the end of the download, not of the install. The signature is checked after it,
  // so a refused package has reported Finished too.
  EXPECT_EQ(events.back()["event"], "Finished");
  expect_unchanged();

  auto unknown = updater->download_and_install(rid + 100, [](const json&) {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown update");

  // A second install while one runs.
  publish("0.6.2");
  info = updater->check();
  ASSERT_TRUE(info && info->is_object());
  std::optional<Result<>> nested;
  auto first = updater->download_and_install((*info)["rid"], [&](const json& e) {
    // The callback runs inside the first install, so calling again from it is certain to meet one
    // in progress, with no threads needed. The test on nested keeps this to a single attempt. The
    // inner call is refused while the outer one carries on and succeeds.
    if (e["event"] == "Started" && !nested) nested = updater->download_and_install((*info)["rid"], [](const json&) {});
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(nested && !*nested);
  EXPECT_EQ(nested->error().message, "An update is already being installed");

  // A copy that was not installed from a release archive downloads nothing.
  fs::remove_all(bundle);
  // The install above went through, so the old bundle has to be put back before the next refusal
  // can be judged.
  testing::write_bundle(bundle, "0.6.1", "old program");
  publish("0.6.2");
  // The same updater sees this change through its callback. The check still offers the release;
  // only the install is refused, and before the first event is sent.
  running = dir.path() / "build" / "corvale";
  info = updater->check();
  ASSERT_TRUE(info && info->is_object());
  events.clear();
  auto dev = updater->download_and_install((*info)["rid"], [&](const json& e) { events.push_back(e); });
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message,
            "This copy of Corvale cannot update itself: it was not installed from a release archive.");
  EXPECT_TRUE(events.empty());
  expect_unchanged();

  // A missing archive.
  running = exe;
  server.route(FakeUpdateServer::kEndpoint1,
               {.body = FakeUpdateServer::manifest("0.6.3", server.url() + "/missing.tar.gz", "c2ln")});
  // The signature in this manifest is only a placeholder, but the check does not look at it: it
  // answers with a rid, and the install then fails on the download.
  info = updater->check();
  ASSERT_TRUE(info && info->is_object());
  auto missing = updater->download_and_install((*info)["rid"], [](const json&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to download the update: HTTP 404 Not Found");
  expect_unchanged();
}

// A release host whose archive is longer or shorter than it announces, and whose transfer
// otherwise succeeds.
class MislengthClient final : public net::HttpClient {
 public:
  // The parameter is how many bytes the body really has, against the 1000 that stream always
  // announces.
  explicit MislengthClient(size_t sent) : sent_(sent) {}
  std::expected<net::HttpResponse, net::HttpFailure> exchange(const net::HttpRequest&) override {
    return net::HttpResponse{.status = 200,
                             .headers = {},
                             .body = FakeUpdateServer::manifest("0.6.2", "https://cdn.example/u.tar.gz", "c2ln")};
  }
  Result<net::StreamEnd> stream(const net::StreamRequest&, const net::StreamCallbacks& cb) override {
    // A callback that returns false asks for the transfer to stop, and the result then says so
    // through stopped.
    if (!cb.on_head({.status = 200, .headers = {}, .content_length = 1000})) return net::StreamEnd{.stopped = true};
    std::string body(sent_, 'x');
    if (!cb.on_chunk(body)) return net::StreamEnd{.stopped = true, .body_bytes = sent_};
    // A short body ends like any complete transfer, with stopped false, so the updater has to
    // compare the byte count with the announced length itself.
    return net::StreamEnd{.stopped = false, .body_bytes = sent_};
  }

 private:
  size_t sent_;
};

TEST_F(UpdaterTest, ADownloadOfAnotherLengthThanAnnouncedIsRefused) {
  // One byte too few and one too many, to show that the length has to match exactly in both
  // directions.
  for (size_t sent : {999u, 1001u}) {
    Updater updater(UpdaterOptions{.endpoints = {"https://releases.example/latest.json"},
                                   .pubkey = pubkey,
                                   .current_version = "0.6.1",
                                   .executable = [this] { return running; },
                                   .client = std::make_shared<MislengthClient>(sent)});
    auto info = updater.check();
    ASSERT_TRUE(info && info->is_object());
    std::vector<json> events;
    auto r = updater.download_and_install((*info)["rid"], [&](const json& e) { events.push_back(e); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("The update download ended after {} of 1000 bytes", sent));
    // Unlike a package with a bad signature, a download of the wrong length never reaches
    // Finished.
    EXPECT_NE(events.back()["event"], "Finished");
    EXPECT_EQ(testing::slurp(exe), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1);
  }
}

// A body without Content-Length may not grow past the cap, and a manifest's size is a cap of its
// own; either way the partial download is gone before any signature is looked at.
TEST_F(UpdaterTest, ADownloadPastItsCapIsRefusedAndRemoved) {
  // The absolute cap is set in the updater's options and the manifest's size comes with the
  // release. The cap named in the error is the lower of the two: with a size of 50,000 and
  // kMaxUpdateBytes as the absolute cap, the message says 50,000.
  struct Case {
    const char* name;
    bool announce_length;
    std::optional<uint64_t> manifest_size;
    uint64_t absolute_cap;
    uint64_t said_cap;
  };
  const Case cases[] = {
      {"chunked body past the absolute cap", false, std::nullopt, 100'000, 100'000},
      {"announced length past the manifest's size", true, 50'000, kMaxUpdateBytes, 50'000},
      {"chunked body past the manifest's size", false, 50'000, kMaxUpdateBytes, 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = publish("0.6.2", c.announce_length);
    // Guards the test itself: an archive that fitted under the cap would prove nothing.
    ASSERT_GT(archive.size(), c.said_cap);
    if (c.manifest_size) {
      // The manifest is built again with the same URL and signature, given a size, and routed over
      // the one that publish put there. This has to happen before the check, which is when the
      // manifest is fetched.
      auto m = json::parse(FakeUpdateServer::manifest("0.6.2", server.url() + "/releases/0.6.2.tar.gz",
                                                      testing::manifest_signature(key, archive)));
      m["platforms"]["linux-x86_64"]["size"] = *c.manifest_size;
      server.route(FakeUpdateServer::kEndpoint1, {.body = m.dump()});
    }
    auto options = UpdaterOptions{.endpoints = endpoints,
                                  .pubkey = pubkey,
                                  .current_version = "0.6.1",
                                  .executable = [this] { return running; },
                                  .client = {}};
    options.max_download_bytes = c.absolute_cap;
    Updater updater(std::move(options));
    auto info = updater.check();
    ASSERT_TRUE(info && info->is_object());
    std::vector<json> events;
    uint64_t reported = 0;
    auto r = updater.download_and_install((*info)["rid"], [&](const json& e) {
      events.push_back(e);
      if (e["event"] == "Progress") reported += e["data"]["chunkLength"].get<uint64_t>();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("The update is larger than {} bytes", c.said_cap));
    // Bytes past the cap must not be reported as progress, even when the piece that crosses it has
    // already arrived.
    EXPECT_LE(reported, c.said_cap);
    // Going through the whole list also holds when it is empty, so the test does not demand that a
    // download refused for its announced length sent any event.
    for (const auto& e : events) EXPECT_NE(e["event"], "Finished");
    EXPECT_EQ(testing::slurp(exe), "old program");
    EXPECT_EQ(std::distance(fs::directory_iterator(bundle.parent_path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace corvale::updater
