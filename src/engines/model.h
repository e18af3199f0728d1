#pragma once
// The fixed catalogue of speech and note-generation models, and their state on disk.
//
// Every row's state is read from the models folder: "<filename>" is the complete model (a file,
// or a folder for folder rows), "<filename>.partial" a download in progress or interrupted, and
// "<filename>.extracting" a folder model's archive being unpacked (a leftover one is removed).
//
// Downloads (`download_model`) block the calling command task for the whole transfer:
//   absent/interrupted -> downloading   mark set, "<filename>.partial" growing, a progress event a chunk
//   downloading -> extracting           folder rows: "<filename>.extracting" filled from the archive
//   extracting -> downloaded            the single top folder (or the whole extraction) renamed into place
//   downloading -> interrupted          any failure: mark cleared, the partial file kept for a resume
// Rows of kind Uzu are fetched file by file into their folder (engines/uzu_models.h).
// Invariants: (1) at most one transfer runs per row ("Model {} is already downloading");
// (2) nothing is ever appended to a partial file but the bytes after its end (a 206 answer);
// (3) a model path appears only by a rename of complete data.
//
// Threads: any command task. Lock: `mu_` guards the rows, the running transfers and the last
// failures; it is a leaf,
// never held across a file or network operation, and never held while an event is emitted.
// Events (through Deps::emit): model-download-progress {model_id, downloaded, total, percentage},
// model-extraction-started, model-extraction-failed {error, model_id}, model-extraction-completed,
// model-download-complete.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings.h"
#include "util/result.h"

namespace corvale::net {
class HttpClient;
}

namespace corvale::model {

enum class EngineType { Whisper, Parakeet, Corvale, Uzu };

std::string_view engine_type_name(EngineType type);

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  std::optional<std::string> url;
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::Whisper;

  bool operator==(const ModelInfo&) const = default;
};

// The keys in their fixed order.
nlohmann::ordered_json to_json(const ModelInfo& info);

// The id offered first during setup, whatever the catalogue's state.
inline constexpr std::string_view kRecommendedFirstModel = "parakeet-tdt-0.6b-v3";
// The demo row, after the ten, when the model host serves it (Deps::demo_model); then it is the
// one offered first, since that host has no other model.
inline constexpr std::string_view kDemoModel = "corvale-demo";

// The Whisper model that may ship among the application's resources.
inline constexpr std::string_view kBundledModelFile = "ggml-small.bin";

class ModelManager {
 public:
  struct Deps {
    // The application data folder; the models folder is "models" inside it.
    std::filesystem::path app_data_dir;
    // The application's resource folder ("resources"); none when it does not resolve.
    std::optional<std::filesystem::path> resource_dir;
    // HTTPS base address of the model file host; empty leaves the rows without a download address.
    std::string model_host;
    // Where the auto-selection reads and writes "selected_model"; none skips it.
    settings::SettingsStore* settings = nullptr;
    // HTTPS origin of the on-device language-model registry.
    std::string uzu_registry_origin = {};
    // The download events to the pages; none drops them. Called without locks held.
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit = {};
    std::shared_ptr<net::HttpClient> http = nullptr;  // none: a new libcurl client per request
    // A transfer that receives nothing for this long fails.
    std::chrono::milliseconds stall_timeout{60'000};
    // The host also serves the demo model: the catalogue gets its row.
    bool demo_model = false;
  };

  // Makes the models folder, copies the bundled model in and selects a downloaded model when none is
  // chosen; fails without a data folder or with the file system's error.
  static Result<std::shared_ptr<ModelManager>> create(Deps deps);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // kDemoModel when the catalogue has it, else kRecommendedFirstModel.
  std::string_view recommended_first_model() const;
  // All ten rows (eleven with the demo row), in catalogue order.
  std::vector<ModelInfo> get_available_models() const;
  Result<std::filesystem::path> get_model_path(std::string_view id) const;
  Result<> delete_model(std::string_view id);
  // Clears the row's mark and refreshes it from the disk; a running transfer stops at its next
  // chunk with "Download of model {} was cancelled" (its partial file kept).
  Result<> cancel_download(std::string_view id);
  void update_download_status();

  // Downloads (resuming a partial file) and, for folder rows, unpacks the model. Blocks until done.
  // Errors: "Model not found: {}", "Model {} is already downloading", "No download URL for model",
  // "Failed to download model: HTTP {status}", "Failed to extract archive safely: {}", the HTTP
  // client's or the file system's text, and those of download_uzu_model.
  Result<> download_model(std::string_view id);
  // The error of the row's last download when it failed; none once one succeeds (or none ran).
  std::optional<std::string> download_failure(std::string_view id) const;
  // A row of kind Uzu, through the registry: "Unknown Uzu model ID: {}", "Model {repoId} not found
  // in Uzu registry" and the texts of engines/uzu_models.h.
  Result<> download_uzu_model(std::string_view id);

 private:
  struct Transfer;
  explicit ModelManager(Deps deps, std::filesystem::path models_dir);
  Result<> migrate_bundled_model();
  void auto_select_model();
  Result<std::shared_ptr<Transfer>> begin_transfer(const std::string& id);
  void set_marks(std::string_view id, bool downloading, bool finished);
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void emit_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total) const;
  Result<> download_catalogue_model(std::string_view id);
  Result<> run_uzu_download(const ModelInfo& info, const Transfer& transfer);
  Result<> unpack(const ModelInfo& info, const std::filesystem::path& archive);

  Deps deps_;
  std::filesystem::path models_dir_;
  mutable std::mutex mu_;
  std::vector<ModelInfo> rows_;
  // The running transfers by row id, each with its cancel flag.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> transfers_;
  std::map<std::string, std::string, std::less<>> failed_downloads_;  // row id -> the last error
};

// Whether a model that can transcribe is on disk; a note-generation (Uzu) model does not count,
// nor does a download in progress.
bool has_any_models_available(const ModelManager& manager);
bool has_any_models_or_downloads(const ModelManager& manager);

}  // namespace corvale::model
