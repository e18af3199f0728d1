// Catalogue and language-model downloads of ModelManager against a loopback file host and
// registry: resume, progress, the unpacking of folder models, and the failures that must keep a
// partial file for the next attempt.
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_model_host.h"
#include "engines/model.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale::model {
namespace {

namespace fs = std::filesystem;
using corvale::testing::TarEntry;
using Kind = TarEntry::Kind;
using nlohmann::json;
using nlohmann::ordered_json;

// Runs ModelManager against a fake loopback host and checks four things together: the bytes left
// on disk, the requests the host saw, the events emitted and the row the catalogue reports. A test
// normally registers bodies on the host, may plant a partial file under the models folder, calls
// download_model, and then reads the results back. Events arrive through the emit callback and are
// collected under a mutex, because one test runs its transfer on a second thread. Folder models
// reuse the same fixture with tar.gz archives, and the language-model tests first serve a registry
// list that names the files to fetch.
std::string pattern(std::size_t n, char salt = 'a') {
  std::string s;
  s.reserve(n);
  // The text repeats every 23 characters and depends on the index alone, so
  // pattern(50000).substr(0, 2000) equals pattern(2000). The tests rely on this to write down the
  // expected content of a partial file.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(salt + i % 23));
  return s;
}

// An unreadable file yields a marker text instead of an error, so a comparison with the expected
// bytes fails and prints the marker.
std::string read(const fs::path& p) { return util::read_file(p).value_or("<missing>"); }

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = make(); }

  // Builds a manager whose model host and registry are both the fake host. Emitted events are
  // stored in order and then passed to the optional hook of the running test.
  std::shared_ptr<ModelManager> make() {
    ModelManager::Deps c;
    c.app_data_dir = temp_.path() / "data";
    c.model_host = host_.url();
    c.uzu_registry_origin = host_.url();
    // Kept short so that a stalled transfer ends a test quickly. The expected text "No data
    // received for 1 seconds" is derived from this value and has to change with it.
    c.stall_timeout = std::chrono::milliseconds(1000);
    c.emit = [this](std::string_view name, const ordered_json& payload) {
      std::lock_guard l(mu_);
      events_.emplace_back(std::string(name), payload);
      // The hook runs with mu_ held, on whichever thread emits. It must not call names() or
      // progress(), which lock the same non-recursive mutex and would deadlock.
      if (on_event_) on_event_(name, payload);
    };
    auto m = ModelManager::create(std::move(c));
    EXPECT_TRUE(m) << m.error().message;
    return *m;
  }

  fs::path models() const { return temp_.path() / "data" / "models"; }
  void put_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Returns the event names in order of arrival, as a copy taken under the lock, so the caller can
  // go on using it while a transfer adds more.
  std::vector<std::string> names() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [n, p] : events_) out.push_back(n);
    return out;
  }
  std::vector<ordered_json> progress() {
    std::lock_guard l(mu_);
    std::vector<ordered_json> out;
    for (auto& [n, p] : events_)
      if (n == "model-download-progress") out.push_back(p);
    return out;
  }
  // Dereferences the lookup without a check, so the id has to be in the catalogue. For an id that
  // may be unknown, call get_model_info and compare with std::nullopt.
  ModelInfo row(std::string_view id) { return *manager_->get_model_info(id); }

  corvale::testing::TempDir temp_;
  fakes::FakeModelHost host_;
  // Members are destroyed in reverse order, so the fixture lets go of its manager before the host
  // and the temporary folder disappear.
  std::shared_ptr<ModelManager> manager_;
  std::mutex mu_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::function<void(std::string_view, const ordered_json&)> on_event_;
};

TEST_F(ModelDownload, ResumesFromThePartialFileWithProgressInOrder) {
  const std::string body = pattern(300000);
  host_.put_body("/ggml-small.bin", body);
  put_file(models() / "ggml-small.bin.partial", body.substr(0, 1234));

  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(read(models() / "ggml-small.bin"), body);
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
  // The offset is the size of the planted partial: 1234 bytes are on disk, so the request starts
  // at byte 1234, counted from zero.
  EXPECT_EQ(host_.requests_for("/ggml-small.bin").at(0).range, "bytes=1234-");

  auto p = progress();
  ASSERT_GE(p.size(), 2u);
  // The first event reports the resumed position before anything new is counted, and the total is
  // the whole file rather than the 298766 bytes still to come: 1234 / 300000 * 100 = 0.4113.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(p[0].dump(), R"({"model_id":"small","downloaded":1234,"total":300000,"percentage":0.41133333333333333})");
  // Strictly greater: an event that repeats the previous count fails the test as well.
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i]["downloaded"], p[i - 1]["downloaded"]);
  EXPECT_EQ(p.back()["downloaded"], 300000);
  EXPECT_EQ(p.back()["percentage"], 100.0);
  EXPECT_EQ(names().back(), "model-download-complete");
  auto r = row("small");
  EXPECT_TRUE(r.is_downloaded);
  EXPECT_FALSE(r.is_downloading);
  EXPECT_EQ(r.partial_size, 0u);
}

TEST_F(ModelDownload, WithoutAnAnnouncedLengthPercentagePassesOneHundredWhileResuming) {
  const std::string body = pattern(5000);
  host_.put("/ggml-small.bin", {.body = body, .announce_length = false});
  put_file(models() / "ggml-small.bin.partial", body.substr(0, 1000));
  ASSERT_TRUE(manager_->download_model("small"));
  EXPECT_EQ(read(models() / "ggml-small.bin"), body);
  auto p = progress();
  // With no length announced, the total falls back to the 1000 bytes already stored. The first
  // event therefore reads 100 percent, and the last one 5000 / 1000 * 100 = 500.
  EXPECT_EQ(p.front()["total"], 1000);
  EXPECT_EQ(p.front()["percentage"], 100.0);
  EXPECT_EQ(p.back()["percentage"], 500.0);
}

TEST_F(ModelDownload, AlreadyCompleteModelOnlyLosesItsStrayPartial) {
  put_file(models() / "ggml-small.bin", "whole");
  put_file(models() / "ggml-small.bin.partial", "stray");
  ASSERT_TRUE(manager_->download_model("small"));
  // The host was given no file, and the empty request list shows that the finished model was
  // recognised from disk. No event is emitted either, not even a completion.
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
  EXPECT_FALSE(row("small").is_downloading);
}

// Each case ends download_model with an error and then checks that the row is no longer marked,
// that the partial holds exactly the bytes received so far, and that no finished file appeared.
// For "turbo" that is 50000 - 10 = 49990 bytes, for "large" the two chunks of 1000 sent before the
// stall.
TEST_F(ModelDownload, RefusalsAndFailuresClearTheMarkAndKeepThePartial) {
  host_.put("/ggml-large-v3-turbo.bin", {.body = pattern(50000), .short_by = 10});
  host_.put("/ggml-large-v3-q5_0.bin", {.body = pattern(50000), .stall_after = 2000, .chunk = 1000});
  put_file(models() / "whisper-medium-q4_1.bin.partial", "abc");
  struct Case {
    const char* id;
    std::string error;  // a prefix
    std::optional<std::string> partial;
  } cases[] = {
      {"nope", "Model not found: nope", std::nullopt},
      {"medium", "Failed to download model: HTTP 404 Not Found", "abc"},
      {"turbo", "transfer closed with 10 bytes remaining to read", pattern(50000).substr(0, 49990)},
      {"large", "No data received for 1 seconds", pattern(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = manager_->download_model(c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    // An empty partial marks the id that is not in the catalogue. It has no row, so calling row()
    // for it would dereference an empty optional.
    if (!c.partial) continue;
    EXPECT_EQ(manager_->download_failure(c.id), r.error().message);  // what the setup check reports
    auto info = row(c.id);
    EXPECT_FALSE(info.is_downloading);
    EXPECT_FALSE(info.is_downloaded);
    EXPECT_EQ(read(models() / (info.filename + ".partial")), *c.partial);
    EXPECT_FALSE(fs::exists(models() / info.filename));
  }

  // These Deps set no model_host, so the refusal comes from the missing URL and not from a failed
  // request.
  ModelManager::Deps bare;
  bare.app_data_dir = temp_.path() / "bare";
  auto no_host = ModelManager::create(std::move(bare));
  ASSERT_TRUE(no_host);
  EXPECT_EQ((*no_host)->download_model("small").error().message, "No download URL for model");
}

TEST_F(ModelDownload, ASecondCallWaitsForNothingAndCancelStopsTheTransfer) {
  host_.put("/ggml-small.bin", {.body = pattern(40000), .stall_after = 4000, .chunk = 1000});
  std::promise<void> started;
  on_event_ = [&, once = false](std::string_view name, const ordered_json& p) mutable {
    // The host stops after 4000 bytes, so this count means that the transfer is now waiting for
    // data. A promise can be fulfilled just once and a second set_value throws, hence the flag.
    if (name == "model-download-progress" && p["downloaded"] == 4000 && !once) {
      once = true;
      started.set_value();
    }
  };
  // The future is declared after the promise and so is destroyed first. If an assertion leaves the
  // test early, its destructor waits for the transfer while the promise used by the hook still
  // exists.
  auto first = std::async(std::launch::async, [&] { return manager_->download_model("small"); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(manager_->download_model("small").error().message, "Model small is already downloading");
  EXPECT_EQ(manager_->download_failure("small"), std::nullopt);  // the refusal says nothing of the transfer
  ASSERT_TRUE(manager_->cancel_download("small"));
  // The cancel is requested before the host may send again. The other way round, further chunks
  // could be stored and the partial would no longer be exactly 4000 bytes.
  host_.release();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Download of model small was cancelled");
  EXPECT_EQ(read(models() / "ggml-small.bin.partial"), pattern(4000));
  manager_->update_download_status();
  // After a refresh, a partial on disk makes the row read as downloading although no transfer is
  // running. Without the refresh the mark is clear, as the failure cases above check.
  EXPECT_TRUE(row("small").is_downloading);
  EXPECT_EQ(row("small").partial_size, 4000u);
}

TEST_F(ModelDownload, TheDemoRowJoinsWhenItsHostServesItAndIsOfferedFirst) {
  EXPECT_EQ(manager_->get_available_models().size(), 10u);
  EXPECT_EQ(manager_->recommended_first_model(), "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(manager_->get_model_info("corvale-demo"), std::nullopt);

  ModelManager::Deps deps;
  deps.app_data_dir = temp_.path() / "demo";
  deps.model_host = host_.url();
  deps.demo_model = true;
  auto demo = ModelManager::create(std::move(deps));
  ASSERT_TRUE(demo);
  const auto rows = (*demo)->get_available_models();
  ASSERT_EQ(rows.size(), 11u);
  // The demo row is appended to the ten regular ones, so it comes last in the list, yet it is the
  // model recommended first.
  EXPECT_EQ(rows.back().id, "corvale-demo");
  EXPECT_EQ(rows.back().name, "Demo model: recognises the test phrases only");
  EXPECT_EQ(rows.back().url, host_.url() + "/corvale-demo-parakeet.tar.gz");
  EXPECT_TRUE(rows.back().is_directory);
  EXPECT_EQ(rows.back().engine_type, EngineType::Parakeet);
  EXPECT_EQ((*demo)->recommended_first_model(), "corvale-demo");
  // The host has no such file: the failure is kept for the setup check, and a success clears it.
  EXPECT_EQ((*demo)->download_model("corvale-demo").error().message, "Failed to download model: HTTP 404 Not Found");
  EXPECT_EQ((*demo)->download_failure("corvale-demo"), "Failed to download model: HTTP 404 Not Found");
}

// ---------------------------------------------------------------- folder models

class FolderModelDownload : public ModelDownload {
 protected:
  static constexpr const char* kArchive = "/parakeet-v3-int8.tar.gz";
  static constexpr const char* kId = "parakeet-tdt-0.6b-v3";
  fs::path model() const { return models() / "parakeet-tdt-0.6b-v3-int8"; }
  // Lists files and folders by relative path. The sort is needed because directory iteration has
  // no specified order.
  std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// When the archive has a single top folder, its contents become the model folder and loose files
// beside it are dropped, so pk/encoder.onnx ends up as encoder.onnx and README is gone. With no
// top folder or with two, the tree is kept as packed.
TEST_F(FolderModelDownload, ASingleTopFolderIsLiftedAndOtherLayoutsAreTakenWhole) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::vector<std::string> expected;
  } cases[] = {
      {"one top folder",
       {{"pk/", Kind::Dir}, {"pk/encoder.onnx", Kind::File, "e"}, {"README", Kind::File, "discarded"}},
       {"encoder.onnx"}},
      {"files at the top",
       {{"encoder.onnx", Kind::File, "e"}, {"vocab.txt", Kind::File, "v"}},
       {"encoder.onnx", "vocab.txt"}},
      {"two top folders", {{"a/x", Kind::File, "1"}, {"b/y", Kind::File, "2"}}, {"a", "a/x", "b", "b/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the result of the previous case, so that the listing below shows the files of this
    // archive alone.
    fs::remove_all(model());
    host_.put_body(kArchive, corvale::testing::make_tar_gz(c.entries));
    auto r = manager_->download_model(kId);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(listing(model()), c.expected);
    // The extra one is the model folder itself: four expected entries for the two-folder case make
    // five. A leftover partial or extraction folder would raise the count.
    EXPECT_EQ(listing(models()).size(), c.expected.size() + 1);  // nothing beside the model folder
    EXPECT_TRUE(row(kId).is_downloaded);
  }
}

TEST_F(FolderModelDownload, AFailedUnpackKeepsTheArchiveAndTheNextAttemptStartsOver) {
  const std::string garbage = pattern(7000);
  host_.put_body(kArchive, garbage);
  auto r = manager_->download_model(kId);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to extract archive safely: ")) << r.error().message;
  const auto seen = names();
  EXPECT_EQ(seen.front(), "model-download-progress");
  const std::vector<std::string> tail(seen.end() - 2, seen.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"model-extraction-started", "model-extraction-failed"}));
  {
    std::lock_guard l(mu_);
    // The key order is part of the check, with "error" ahead of "model_id", because ordered_json
    // keeps insertion order.
    EXPECT_EQ(events_.back().second.dump(), ordered_json({{"error", r.error().message}, {"model_id", kId}}).dump());
  }
  EXPECT_FALSE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8.extracting"));
  // The complete but unusable download stays on disk as the partial, which is why the next attempt
  // begins with a range request.
  EXPECT_EQ(read(models() / "parakeet-tdt-0.6b-v3-int8.partial"), garbage);
  manager_->update_download_status();
  EXPECT_TRUE(row(kId).is_downloading);
  EXPECT_EQ(row(kId).partial_size, garbage.size());

  // The host now has a good archive; the stored whole file answers 416 and is fetched again.
  host_.put_body(kArchive, corvale::testing::make_tar_gz({{"pk/encoder.onnx", Kind::File, "e"}}));
  ASSERT_TRUE(manager_->download_model(kId));
  auto reqs = host_.requests_for(kArchive);
  // One request belongs to the failed attempt and two to this one: first "bytes=7000-", then one
  // without a range. This needs the new archive to be no longer than 7000 bytes, since a longer
  // one could satisfy the range.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[reqs.size() - 2].range, fmt::format("bytes={}-", garbage.size()));
  EXPECT_EQ(reqs.back().range, std::nullopt);
  EXPECT_EQ(read(model() / "encoder.onnx"), "e");
  EXPECT_FALSE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8.partial"));
}

// ---------------------------------------------------------------- on-device language models

json file_entry(const std::string& name, const std::string& url) { return {{"name", name}, {"url", url}}; }

// The manager picks an entry by its repoId and uses its name as the folder under the models
// folder, so the two can be varied separately in the tests below.
json registry_entry(const std::string& repo, const std::string& name, json files) {
  return {{"id", "x"}, {"toolchainVersion", "0.1.5"}, {"repoId", repo}, {"name", name}, {"files", std::move(files)}};
}

TEST_F(ModelDownload, UzuModelArrivesFileByFileWithSubfoldersAndPerFileProgress) {
  host_.put_body("/f/config.json", "{\"a\":1}");
  host_.put_body("/f/model.bin", pattern(30000));
  host_.put_body("/f/tok/tokenizer.json", "{}");
  host_.put_registry("0.1.5",
                     {registry_entry("Other/Model", "Other", json::array()),
                      registry_entry("Qwen/Qwen3-0.6B", "Qwen3-0.6B",
                                     {file_entry("config.json", host_.url() + "/f/config.json"),
                                      file_entry("model.bin", host_.url() + "/f/model.bin"),
                                      file_entry("tok/tokenizer.json", host_.url() + "/f/tok/tokenizer.json")})});
  // An earlier run left model.bin half done under its whole name plus ".part".
  put_file(models() / "Qwen3-0.6B" / "model.bin.part", pattern(30000).substr(0, 100));
  // Not model.bin's: a temporary name keeps the whole file name.
  put_file(models() / "Qwen3-0.6B" / "model.part", "other bytes");

  ASSERT_TRUE(manager_->download_model("uzu-qwen3-0.6b"));
  EXPECT_EQ(host_.requests().front().target, "/api/v1/models/list/uzu/0.1.5?includeTraces=false");
  EXPECT_EQ(read(models() / "Qwen3-0.6B/model.bin"), pattern(30000));
  EXPECT_EQ(read(models() / "Qwen3-0.6B/tok/tokenizer.json"), "{}");
  EXPECT_EQ(host_.requests_for("/f/model.bin").at(0).range, "bytes=100-");
  EXPECT_FALSE(fs::exists(models() / "Qwen3-0.6B/model.bin.part"));

  // Progress describes the current file: it climbs to 100 once per file.
  int completed_files = 0;
  for (const auto& p : progress()) {
    EXPECT_EQ(p["model_id"], "uzu-qwen3-0.6b");
    // Events carry no file name, so finished files are counted by the events that reach exactly
    // 100. A repeated final event for one file would make the count wrong.
    if (p["percentage"] == 100.0) ++completed_files;
  }
  EXPECT_EQ(completed_files, 3);
  EXPECT_GT(progress().front()["downloaded"], 0);  // no event before the first chunk
  EXPECT_EQ(names().back(), "model-download-complete");
  EXPECT_TRUE(row("uzu-qwen3-0.6b").is_downloaded);

  // Everything on disk already: only the registry is asked, and the run still completes.
  events_.clear();
  const std::size_t before = host_.requests().size();
  ASSERT_TRUE(manager_->download_model("uzu-qwen3-0.6b"));
  // The one additional request is the registry list. The file requests are skipped because all
  // three files are already in place.
  EXPECT_EQ(host_.requests().size(), before + 1);
  EXPECT_EQ(names(), std::vector<std::string>{"model-download-complete"});
}

// The error names the step that failed, not the detail beneath it. A registry entry with an
// unacceptable folder name is reported like a missing one, and a bad path, a refused address and a
// 404 all end as "Failed to download file" with the name from the registry.
TEST_F(ModelDownload, UzuFailuresNameTheOutermostCause) {
  const std::string good = host_.url() + "/f/ok";
  host_.put_body("/f/ok", "ok");
  struct Case {
    const char* name;
    json models;
    int status;
    std::string error;
  } cases[] = {
      {"registry 500", json::array(), 500, "Registry API returned error: 500 Internal Server Error"},
      {"no entry",
       {registry_entry("Other/Model", "Qwen3-0.6B", json::array())},
       0,
       "Model Qwen/Qwen3-0.6B not found in Uzu registry"},
      {"folder leaves the models folder",
       {registry_entry("Qwen/Qwen3-0.6B", "../outside", json::array())},
       0,
       "Model Qwen/Qwen3-0.6B not found in Uzu registry"},
      {"file name leaves the folder",
       {registry_entry("Qwen/Qwen3-0.6B", "Q", {file_entry("../../x", good)})},
       0,
       "Failed to download file: ../../x"},
      {"plain http to another host",
       {registry_entry("Qwen/Qwen3-0.6B", "Q", {file_entry("a", "http://example.com/a")})},
       0,
       "Failed to download file: a"},
      {"missing file",
       {registry_entry("Qwen/Qwen3-0.6B", "Q", {file_entry("b", host_.url() + "/f/none")})},
       0,
       "Failed to download file: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.put_registry("0.1.5", c.models, c.status);
    auto r = manager_->download_model("uzu-qwen3-0.6b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(row("uzu-qwen3-0.6b").is_downloading);
  }
  // These are the places the two escaping names would reach: models/../outside is data/outside,
  // and models/Q/../../x is data/x.
  EXPECT_FALSE(fs::exists(temp_.path() / "data" / "outside"));
  EXPECT_FALSE(fs::exists(temp_.path() / "data" / "x"));

  // The list has the key "models" twice. The default nlohmann parser would accept that and keep
  // one of the values, so this error shows that duplicate keys are rejected explicitly. The body
  // is registered without the query string that the real request carries.
  host_.put_body("/api/v1/models/list/uzu/0.1.5", R"({"models": [], "models": []})");
  EXPECT_EQ(manager_->download_model("uzu-qwen3-0.6b").error().message, "Failed to parse registry JSON");
}

}  // namespace
}  // namespace corvale::model
