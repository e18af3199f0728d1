// `download_model` as the pages reach it: over the loopback bridge of the whole application, with
// CORVALE_CONFIG pointing the model host and the language-model registry at a loopback fake.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "fakes/fake_model_host.h"
#include "engines/model.h"
#include "support/shell_app.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TarEntry;
using Kind = TarEntry::Kind;

// The configuration is read once per process, so the host it names lives as long as the process.
struct Fakes {
  fakes::FakeModelHost host;
  testing::TempDir dir;
  // Stays false when the process had already loaded some other configuration; the tests then skip
  // instead of contacting whatever host that one names.
  bool configured = false;
};

// The static initialiser runs once, on the first call. That call must come before anything else
// reads the process configuration, because the variable naming the file is set in here.
Fakes& shared_fakes() {
  static Fakes* f = [] {
    auto* f = new Fakes;  // never destroyed: the process configuration points at it until exit
    auto path = f->dir.path() / "config.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // process_config reads it.
    std::ofstream(path) << f->host.config_overlay().dump();
    ::setenv("CORVALE_CONFIG", path.c_str(), 1);
    auto loaded = config::process_config();
    // Comparing the loaded host with the fake's address tells whether this file was the one read.
    // An earlier load would have kept a different host.
    f->configured = loaded && (*loaded)->model_host == f->host.url();
    return f;
  }();
  return *f;
}

// GTEST_SKIP returns from the function it stands in, which is why this is a macro and not a
// helper. Skipping in SetUp also keeps the test body from running.
#define REQUIRE_FAKE_CONFIG()                                                                  \
  if (!shared_fakes().configured)                                                              \
  GTEST_SKIP() << "the process configuration was loaded before this test set CORVALE_CONFIG; " \
                  "run it in a process of its own (ctest does)"

// Byte i is the digit i mod 10, so pattern(12) gives 012345678901. A download joined with bytes
// missing or doubled differs from it in length.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

class ModelDownloadBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FAKE_CONFIG();
    testing::TestAppOptions o;
    o.bridge = true;
    o.data_dir = data_dir_;
    app_ = std::make_unique<testing::ShellApp>(std::move(o));
  }
  // ASSERT_TRUE leaves only this helper, not the calling test. After a failed sign-in the test
  // goes on, with the failure already recorded.
  void sign_in(std::string_view user) {
    auto& session = *app_->app().try_state<corvale::user_session::UserSession>();
    auto ticket = session.begin_auth_transition();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(session.commit_login(*ticket, user));
  }
  Result<json> download(const std::string& id) {
    return app_->t().client().invoke("download_model", {{"modelId", id}});
  }
  // Other parts of the application emit events too, so only names starting with "model-" are kept,
  // in their recorded order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_->t().events().events())
      if (e.name.starts_with("model-")) out.push_back(e.name);
    return out;
  }
  fs::path models() const { return data_dir_ / "models"; }

  // The host, with its files and its request log, is shared by the whole process, so a test must
  // allow for requests logged earlier.
  fakes::FakeModelHost& host() { return shared_fakes().host; }
  testing::TempDir temp_;
  // The folder path is built from temp_, and the app is declared last so that it shuts down before
  // the temporary folder goes.
  const fs::path data_dir_ = temp_.path() / "com.corvale.app";
  std::unique_ptr<testing::ShellApp> app_;
};

TEST_F(ModelDownloadBridge, ResumesAPartialFileByteExactWhetherRangesAreHonouredOrNot) {
  const std::string body = pattern(250000);
  sign_in("alice");
  for (bool ignore_ranges : {false, true}) {
    SCOPED_TRACE(ignore_ranges ? "ranges ignored" : "ranges honoured");
    // The log keeps growing across the two rounds. The count taken here is the index of this
    // round's first request, and at() throws if no request was made.
    const std::size_t before = host().requests_for("/ggml-small.bin").size();
    host().put("/ggml-small.bin", {.body = body, .ignore_ranges = ignore_ranges});
    // The first round leaves a finished file, which is removed so that the second also starts from
    // a partial file alone.
    fs::remove(models() / "ggml-small.bin");
    fs::create_directories(models());
    std::ofstream(models() / "ggml-small.bin.partial", std::ios::binary) << body.substr(0, 1000);
    app_->t().events().clear();

    auto r = download("small");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(host().requests_for("/ggml-small.bin").at(before).range, "bytes=1000-");
    EXPECT_EQ(util::read_file(models() / "ggml-small.bin").value_or(""), body);
    auto progress = app_->t().events().named("model-download-progress");
    ASSERT_FALSE(progress.empty());
    // With ranges honoured, progress starts at the 1000 bytes already on disk: 1000 of 250000 is
    // 0.4 percent, and the total is the full size, not the remainder. With ranges ignored the body
    // arrives from its first byte, so the count starts at 0.
    const std::string first = ignore_ranges
                                  ? R"({"model_id":"small","downloaded":0,"total":250000,"percentage":0.0})"
                                  : R"({"model_id":"small","downloaded":1000,"total":250000,"percentage":0.4})";
    // Comparing the raw message also fixes the key order and the way the numbers are written, such
    // as 0.0.
    EXPECT_EQ(progress.front().message, R"({"event":"model-download-progress","payload":)" + first + "}");
    auto complete = app_->t().events().named("model-download-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].payload, "small");
    EXPECT_EQ(event_names().back(), "model-download-complete");
  }
}

TEST_F(ModelDownloadBridge, AnArchiveLeavesOnlyItsTopFolderInsideTheModelFolder) {
  sign_in("bob");
  // The files under the top folder end up in the model's own folder, whose name differs from the
  // one in the archive. The file beside it, the two entries that point outside and the symbolic
  // link must leave nothing behind.
  host().put_body("/parakeet-v3-int8.tar.gz", testing::make_tar_gz({
                                                  {"parakeet/", Kind::Dir},
                                                  {"parakeet/encoder.onnx", Kind::File, "enc"},
                                                  {"parakeet/vocab.txt", Kind::File, "voc"},
                                                  {"sibling.txt", Kind::File, "dropped"},
                                                  {"../evil", Kind::File, "escaped"},
                                                  {"/tmp/corvale-bridge-abs", Kind::File, "absolute"},
                                                  {"parakeet/link", Kind::Symlink, "/etc/passwd"},
                                              }));
  auto r = download("parakeet-tdt-0.6b-v3");
  ASSERT_TRUE(r) << r.error().message;

  // Only the models folder is walked: beside it the settings store's atomic writes come and go.
  std::vector<std::string> models_only{"models"};
  for (const auto& e : fs::recursive_directory_iterator(data_dir_ / "models"))
    models_only.push_back((fs::path("models") / e.path().lexically_relative(data_dir_ / "models")).string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // walk does not report its own root, hence the "models" entry put in beforehand.
  std::sort(models_only.begin(), models_only.end());
  EXPECT_EQ(models_only, (std::vector<std::string>{"models", "models/parakeet-tdt-0.6b-v3-int8",
                                                   "models/parakeet-tdt-0.6b-v3-int8/encoder.onnx",
                                                   "models/parakeet-tdt-0.6b-v3-int8/vocab.txt"}));
  // The walk above covers the models folder only; these look where the "../" entry and the
  // absolute path could have landed outside it.
  EXPECT_FALSE(fs::exists(temp_.path() / "evil"));
  EXPECT_FALSE(fs::exists(data_dir_ / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/corvale-bridge-abs"));

  std::vector<std::string> tail;
  // Progress and state events are left out, so that the remaining ones can be compared as an exact
  // sequence.
  for (const auto& n : event_names())
    if (n != "model-download-progress" && n != "model-state-changed") tail.push_back(n);
  EXPECT_EQ(tail, (std::vector<std::string>{"model-extraction-started", "model-extraction-completed",
                                            "model-download-complete"}));
}

TEST_F(ModelDownloadBridge, FailuresReachThePageAsTheirOutermostMessage) {
  sign_in("carol");
  host().put("/whisper-medium-q4_1.bin", {.status = 404});
  EXPECT_EQ(download("medium").error().message, "Failed to download model: HTTP 404 Not Found");
  // An empty registry makes the lookup itself fail, and the message names the model by its
  // registry name, not by the id the page sent.
  host().put_registry("0.1.5", json::array());
  EXPECT_EQ(download("uzu-qwen3-0.6b").error().message, "Model Qwen/Qwen3-0.6B not found in Uzu registry");
}

TEST_F(ModelDownloadBridge, TheFourthAttemptWithinAnHourIsRefusedEvenAfterFailures) {
  EXPECT_EQ(download("small").error().message, "Authentication required: No user logged in");
  sign_in("dave");
  // Unknown ids use up the limit as well: three of them make the valid "small" the fourth attempt.
  // The signed-out call before them does not count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(download("nope").error().message, "Model not found: nope");
  EXPECT_EQ(download("small").error().message,
            "Rate limit exceeded: Maximum 3 model downloads per 1 hour(s). Please try again later.");
  // The refusal comes before the host is contacted, so no request for the file is logged.
  EXPECT_TRUE(host().requests_for("/ggml-small.bin").empty());
}

}  // namespace
}  // namespace corvale
