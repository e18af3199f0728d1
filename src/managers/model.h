#pragma once
// The fixed catalogue of speech and note-generation models, and their state on disk.
//
// Every row's state is read from the models folder: "<filename>" is the complete model (a file,
// or a folder for folder rows), "<filename>.partial" a download in progress or interrupted, and
// "<filename>.extracting" a folder model's archive being unpacked (a leftover one is removed).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings.h"
#include "util/result.h"

namespace corvale::managers::model {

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

// The Whisper model that may ship among the application's resources.
inline constexpr std::string_view kBundledModelFile = "ggml-small.bin";

class ModelManager {
 public:
  struct Config {
    // The application data folder; the models folder is "models" inside it.
    std::filesystem::path app_data_dir;
    // The application's resource folder ("resources"); none when it does not resolve.
    std::optional<std::filesystem::path> resource_dir;
    // HTTPS base address of the model file host; empty leaves the rows without a download address.
    std::string model_host;
    // Where the auto-selection reads and writes "selected_model"; none skips it.
    settings::SettingsStore* settings = nullptr;
  };

  static Result<std::shared_ptr<ModelManager>> create(Config config);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  // All ten rows, in catalogue order.
  std::vector<ModelInfo> get_available_models() const;
  Result<std::filesystem::path> get_model_path(std::string_view id) const;
  Result<> delete_model(std::string_view id);
  Result<> cancel_download(std::string_view id);
  void update_download_status();

 private:
  explicit ModelManager(Config config, std::filesystem::path models_dir);
  Result<> migrate_bundled_model();
  void auto_select_model();

  Config config_;
  std::filesystem::path models_dir_;
  mutable std::mutex mu_;
  std::vector<ModelInfo> rows_;
};

// Whether a model that can transcribe is on disk; a note-generation (Uzu) model does not count,
// nor does a download in progress.
bool has_any_models_available(const ModelManager& manager);
bool has_any_models_or_downloads(const ModelManager& manager);

}  // namespace corvale::managers::model
