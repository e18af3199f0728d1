// The model catalogue against a models folder laid out by each test.
#include "engines/model.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_settings_store.h"
#include "support/temp_dir.h"

namespace corvale::model {
namespace {

namespace fs = std::filesystem;

// Each test lays out files below models() and then calls make(), since the manager reads the
// folder as it is created. Later changes on disk show up only through a call that looks again. The
// manager gets a plain pointer to store_, so it has to be gone before the fixture is; the tests
// hold it in locals.
class ModelManagerTest : public ::testing::Test {
 protected:
  // Makes only the data folder. The models folder below it is left to the manager or to the
  // helpers, so the first-start test can check that creation makes it.
  void SetUp() override { fs::create_directories(data_dir()); }

  fs::path data_dir() const { return root_ / "data"; }
  fs::path models() const { return data_dir() / "models"; }

  // Parent folders come first because an output stream does not create them. An existing file is
  // truncated, so a second call changes its size, and the temporary stream is closed by the end of
  // the statement, before a manager can look.
  void file(const fs::path& p, std::size_t bytes = 4) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  void folder(const fs::path& p) {
    fs::create_directories(p);
    file(p / "weights.onnx");
  }

  // Returns a value, so it uses EXPECT: the ASSERT macros work only in functions returning void.
  // The streamed message is evaluated only on failure, so error() is not touched on a good result.
  std::shared_ptr<ModelManager> make(std::optional<fs::path> resources = std::nullopt) {
    ModelManager::Deps config;
    config.app_data_dir = data_dir();
    config.resource_dir = std::move(resources);
    config.model_host = "https://models.example/files/";
    config.settings = &store_;
    // Counting the difference around create() keeps the test's own select() calls out of writes_.
    const int writes_before = store_.writes();
    auto m = ModelManager::create(std::move(config));
    writes_ += store_.writes() - writes_before;
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : nullptr;
  }

  // Reads the stored settings and not the manager, so it shows what would survive a restart.
  std::string selected() { return settings::get_settings(store_).selected_model; }
  // Reads the settings before writing them back, so only the selection changes.
  void select(const std::string& id) {
    auto s = settings::get_settings(store_);
    s.selected_model = id;
    settings::write_settings(store_, s);
  }

  // Must stay declared before root_, which is initialised from it: members are built in
  // declaration order.
  corvale::testing::TempDir temp_;
  const fs::path root_ = temp_.path();
  corvale::testing::MemorySettingsStore store_;
  // Adds up over several make() calls, so a second start that writes nothing leaves the earlier
  // count standing.
  int writes_ = 0;  // by the manager
};

TEST_F(ModelManagerTest, CatalogueHasTheTenRowsWithTheirFilesAndEngines) {
  auto m = make();
  const auto rows = m->get_available_models();
  // An ASSERT, because the loop below indexes expected[] by the catalogue's size and a longer
  // catalogue would run past the array.
  ASSERT_EQ(rows.size(), 10u);
  struct Row {
    const char* id;
    const char* filename;
    EngineType engine;
    bool directory;
  } expected[] = {
      {"small", "ggml-small.bin", EngineType::Whisper, false},
      {"medium", "whisper-medium-q4_1.bin", EngineType::Whisper, false},
      {"turbo", "ggml-large-v3-turbo.bin", EngineType::Whisper, false},
      {"large", "ggml-large-v3-q5_0.bin", EngineType::Whisper, false},
      {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8", EngineType::Parakeet, true},
      {"uzu-qwen3-0.6b", "Qwen3-0.6B", EngineType::Uzu, true},
      {"uzu-qwen3-4b", "Qwen3-4B-Instruct", EngineType::Uzu, true},
      {"uzu-smollm2-1.7b-awq", "SmolLM2-1.7B-Instruct-AWQ", EngineType::Uzu, true},
      {"uzu-llama-3.2-3b-awq", "Llama-3.2-3B-Instruct-AWQ", EngineType::Uzu, true},
      {"uzu-llama-3.1-8b", "Llama-3.1-8B-Instruct", EngineType::Uzu, true},
  };
  // Compares position by position, so the order of the rows is part of what is checked.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].id);
    EXPECT_EQ(rows[i].filename, expected[i].filename);
    EXPECT_EQ(rows[i].engine_type, expected[i].engine);
    EXPECT_EQ(rows[i].is_directory, expected[i].directory);
    // A row has a download address exactly when its engine is not Uzu.
    EXPECT_EQ(rows[i].url.has_value(), expected[i].engine != EngineType::Uzu) << rows[i].id;
  }
  // The archive name is appended to the host from make(), which ends in a slash, and differs from
  // the folder name used on disk.
  EXPECT_EQ(m->get_model_info("parakeet-tdt-0.6b-v3")->url, "https://models.example/files/parakeet-v3-int8.tar.gz");
  // Ids are matched with their case: "small" exists, "Small" does not.
  EXPECT_FALSE(m->get_model_info("Small"));

  // Comparing the dumped text fixes the key order too, along with null for a missing address and
  // the engine written as a string.
  const auto json = to_json(*m->get_model_info("uzu-qwen3-0.6b"));
  EXPECT_EQ(json.dump(),
            R"j({"id":"uzu-qwen3-0.6b","name":"Corvale Offline AI - Compact",)j"
            R"j("description":"Fast offline AI for medical notes (~1GB)","filename":"Qwen3-0.6B","url":null,)j"
            R"j("size_mb":1100,"is_downloaded":false,"is_downloading":false,"partial_size":0,"is_directory":true,)j"
            R"j("engine_type":"Uzu"})j");
}

TEST_F(ModelManagerTest, FirstStartWithAnEmptyFolderSelectsNothing) {
  auto m = make();
  EXPECT_TRUE(fs::is_directory(models()));
  for (const auto& row : m->get_available_models()) {
    EXPECT_FALSE(row.is_downloaded || row.is_downloading || row.partial_size) << row.id;
  }
  // With nothing to select, creation does not even store an empty selection.
  EXPECT_EQ(writes_, 0);
  EXPECT_FALSE(has_any_models_available(*m));
}

// The two flags are independent: a complete file sets is_downloaded, a ".partial" beside it sets
// is_downloading and gives partial_size, and "small" has both.
TEST_F(ModelManagerTest, StatusIsReadFromTheFolder) {
  file(models() / "ggml-small.bin");
  file(models() / "ggml-small.bin.partial", 10);
  file(models() / "whisper-medium-q4_1.bin.partial", 1234);
  file(models() / "parakeet-tdt-0.6b-v3-int8");  // a file where a folder belongs
  file(models() / "parakeet-tdt-0.6b-v3-int8.partial", 77);
  folder(models() / "parakeet-tdt-0.6b-v3-int8.extracting");
  folder(models() / "Qwen3-4B-Instruct");
  auto m = make();

  auto small = *m->get_model_info("small");
  EXPECT_TRUE(small.is_downloaded);
  EXPECT_TRUE(small.is_downloading);
  EXPECT_EQ(small.partial_size, 10u);
  auto medium = *m->get_model_info("medium");
  EXPECT_FALSE(medium.is_downloaded);
  EXPECT_TRUE(medium.is_downloading);
  EXPECT_EQ(medium.partial_size, 1234u);
  auto parakeet = *m->get_model_info("parakeet-tdt-0.6b-v3");
  // Something exists at the path, but a directory row counts as downloaded only when it is a
  // folder.
  EXPECT_FALSE(parakeet.is_downloaded);
  EXPECT_EQ(parakeet.partial_size, 77u);
  // Creation clears the leftover extraction folder but keeps the partial file next to it.
  EXPECT_FALSE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8.extracting"));
  EXPECT_TRUE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8.partial"));
  EXPECT_TRUE(m->get_model_info("uzu-qwen3-4b")->is_downloaded);
}

// An answer needs a downloaded status from the last refresh, no partial file, and an entry of the
// right kind still on disk.
TEST_F(ModelManagerTest, ModelPathAnswersOnlyForACompleteModel) {
  file(models() / "ggml-small.bin");
  file(models() / "ggml-small.bin.partial");
  folder(models() / "parakeet-tdt-0.6b-v3-int8");
  file(models() / "ggml-large-v3-turbo.bin");
  auto m = make();
  EXPECT_EQ(*m->get_model_path("parakeet-tdt-0.6b-v3"), models() / "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(*m->get_model_path("turbo"), models() / "ggml-large-v3-turbo.bin");

  // Changes on disk after the last refresh: steps that look at the disk again notice them.
  fs::remove_all(models() / "parakeet-tdt-0.6b-v3-int8");
  // A plain file now takes the folder's name, so a check for mere existence would still pass here.
  file(models() / "parakeet-tdt-0.6b-v3-int8");
  fs::remove(models() / "ggml-large-v3-turbo.bin");

  // The first three are refused with the disk as it was at creation; the last two were complete
  // then and fail only because of the changes just made.
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"nope", "Model not found: nope"},
      {"medium", "Model not available: medium"},
      {"small", "Model is currently downloading: small"},
      {"parakeet-tdt-0.6b-v3", "Complete model directory not found: parakeet-tdt-0.6b-v3"},
      {"turbo", "Complete model file not found: turbo"},
  };
  for (const auto& c : cases) {
    auto path = m->get_model_path(c.id);
    ASSERT_FALSE(path) << c.id;
    EXPECT_EQ(path.error().message, c.error);
  }
}

TEST_F(ModelManagerTest, BundledModelIsMigratedOnceAndAutoSelected) {
  const fs::path resources = root_ / "resources";
  file(resources / "models" / "ggml-small.bin", 64);
  auto m = make(resources);
  // 64 bytes, unlike the helper's default of 4, ties the file to the resource copy.
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin"), 64u);
  EXPECT_TRUE(m->get_model_info("small")->is_downloaded);
  EXPECT_EQ(selected(), "small");
  EXPECT_EQ(writes_, 1);
  for (const auto& entry : fs::directory_iterator(models()))
    EXPECT_EQ(entry.path().filename(), "ggml-small.bin");  // no staging file left

  // A model already in the folder is never overwritten by the resource copy.
  file(models() / "ggml-small.bin", 8);
  make(resources);
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin"), 8u);
  EXPECT_EQ(writes_, 1);  // the selection is no longer empty
}

// Parakeet beats small, and small beats large. Large is taken when it is the only transcription
// model, even beside a note model; note models alone leave the selection empty. A stored "turbo"
// stays although only small is on disk.
TEST_F(ModelManagerTest, AutoSelectionPrefersParakeetThenSmallAndNeverANoteModel) {
  struct Case {
    std::vector<const char*> files;  // folder names end in '/'
    std::string selected_before;
    std::string selected_after;
  } cases[] = {
      {{"parakeet-tdt-0.6b-v3-int8/", "ggml-small.bin"}, "", "parakeet-tdt-0.6b-v3"},
      {{"ggml-small.bin", "ggml-large-v3-q5_0.bin"}, "", "small"},
      {{"Qwen3-0.6B/", "ggml-large-v3-q5_0.bin"}, "", "large"},
      {{"Qwen3-0.6B/", "Llama-3.1-8B-Instruct/"}, "", ""},
      {{"ggml-small.bin"}, "turbo", "turbo"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's models; the helpers create the folder again.
    fs::remove_all(models());
    for (std::string f : c.files) {
      // The slash only marks a folder and is cut off: "Qwen3-0.6B/" becomes "Qwen3-0.6B".
      if (f.back() == '/')
        folder(models() / f.substr(0, f.size() - 1));
      else
        file(models() / f);
    }
    // Runs even for an empty id, which wipes the selection left by the previous case.
    select(c.selected_before);
    writes_ = 0;
    make();
    EXPECT_EQ(selected(), c.selected_after) << c.files.front();
    // The first three cases change the selection and cost one write each; the last two cost none.
    EXPECT_EQ(writes_, c.selected_after == c.selected_before ? 0 : 1) << c.files.front();
  }
}

TEST_F(ModelManagerTest, DeleteRemovesModelAndPartialOrSaysThereIsNothing) {
  folder(models() / "parakeet-tdt-0.6b-v3-int8");
  file(models() / "parakeet-tdt-0.6b-v3-int8.partial");
  file(models() / "whisper-medium-q4_1.bin.partial");
  file(models() / "ggml-small.bin");
  auto m = make();

  ASSERT_TRUE(m->delete_model("parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8"));
  EXPECT_FALSE(fs::exists(models() / "parakeet-tdt-0.6b-v3-int8.partial"));
  EXPECT_FALSE(m->get_model_info("parakeet-tdt-0.6b-v3")->is_downloaded);

  // Only a partial file exists here, and removing that alone counts as success.
  ASSERT_TRUE(m->delete_model("medium"));
  EXPECT_FALSE(m->get_model_info("medium")->is_downloading);

  // A known id with nothing on disk gets a different error from an unknown id.
  auto nothing = m->delete_model("turbo");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "No model files found to delete");
  EXPECT_EQ(m->delete_model("gone").error().message, "Model not found: gone");
  EXPECT_TRUE(fs::exists(models() / "ggml-small.bin"));
}

TEST_F(ModelManagerTest, DeletingAFolderModelNeverFollowsALink) {
  const fs::path outside = root_ / "outside";
  folder(outside);
  // SetUp does not make this folder, and creating a link needs its parent.
  fs::create_directories(models());
  fs::create_directory_symlink(outside, models() / "Qwen3-0.6B");
  auto m = make();
  ASSERT_TRUE(m->delete_model("uzu-qwen3-0.6b"));
  EXPECT_TRUE(fs::exists(outside / "weights.onnx"));
  // symlink_status looks at the link itself. A plain exists() follows it and would also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models() / "Qwen3-0.6B")));
}

// No download is running, yet cancelling succeeds and rereads the status from disk.
TEST_F(ModelManagerTest, CancelDownloadRefreshesFromTheDisk) {
  file(models() / "ggml-large-v3-turbo.bin.partial");
  auto m = make();
  ASSERT_TRUE(m->cancel_download("turbo"));
  EXPECT_TRUE(m->get_model_info("turbo")->is_downloading);  // the partial file is still there
  fs::remove(models() / "ggml-large-v3-turbo.bin.partial");
  ASSERT_TRUE(m->cancel_download("turbo"));
  EXPECT_FALSE(m->get_model_info("turbo")->is_downloading);
  EXPECT_EQ(m->cancel_download("x").error().message, "Model not found: x");
}

TEST_F(ModelManagerTest, OnlyTranscriptionModelsCountAsAvailable) {
  folder(models() / "Qwen3-0.6B");
  file(models() / "ggml-small.bin.partial");
  auto m = make();
  EXPECT_FALSE(has_any_models_available(*m));
  // A partial file alone does not make this true either: small has nothing else.
  EXPECT_FALSE(has_any_models_or_downloads(*m));
  file(models() / "ggml-large-v3-q5_0.bin");
  // The new file counts only after this call has read the folder again.
  m->update_download_status();
  EXPECT_TRUE(has_any_models_available(*m));
}

// No folder can be created below a plain file, so create() has to return an error and no manager.
TEST_F(ModelManagerTest, UnusableDataFolderFailsCreation) {
  file(data_dir() / "plain-file");
  ModelManager::Deps blocked;
  blocked.app_data_dir = data_dir() / "plain-file" / "below-a-file";
  auto refused = ModelManager::create(blocked);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("below-a-file"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace corvale::model
