/*
 * Keeps a fixed list of speech and note-generation models and works out from the models folder
 * which of them can be used. create() makes the folder, fills the rows from the catalogue, copies
 * in a bundled model, scans the folder and then selects a first model; the order matters because
 * the scan must see the copied file and the selection reads the scan's flags. The flags in rows_
 * are a cache of the folder, guarded by mu_ and rebuilt by update_download_status. Lookups hand
 * out copies of rows, so their callers work without the lock.
 */
#include "managers/model.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/fs.h"
#include "util/log.h"

namespace corvale::managers::model {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("corvale_app_lib::managers::model"); }

struct CatalogueRow {
  std::string_view id, name, description, filename;
  // The name on the host, which can differ from the name on disk: parakeet-v3-int8.tar.gz is
  // fetched for the folder parakeet-tdt-0.6b-v3-int8. Without it the row has no url.
  std::optional<std::string_view> download_file;
  std::uint64_t size_mb;
  bool is_directory;
  EngineType engine_type;
};

// Keep the size equal to the number of rows: with too few, the rest would be rows with an empty id
// and filename. The order counts too, since auto_select_model falls back to the first usable row.
constexpr std::array<CatalogueRow, 10> kCatalogue{{
    {"small", "Corvale Mini", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", 244, false,
     EngineType::Whisper},
    {"medium", "Corvale Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", "whisper-medium-q4_1.bin",
     491, false, EngineType::Whisper},
    {"turbo", "Corvale Turbo", "Optimized for speed while retaining accuracy.", "ggml-large-v3-turbo.bin",
     "ggml-large-v3-turbo.bin", 780, false, EngineType::Whisper},
    {"large", "Corvale Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin", 1080,
     false, EngineType::Whisper},
    {"parakeet-tdt-0.6b-v3", "Corvale", "Fast and accurate", "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz",
     850, true, EngineType::Parakeet},
    {"uzu-qwen3-0.6b", "Corvale Offline AI - Compact", "Fast offline AI for medical notes (~1GB)", "Qwen3-0.6B",
     std::nullopt, 1100, true, EngineType::Uzu},
    {"uzu-qwen3-4b", "Corvale Offline AI - Standard", "High-quality offline AI for medical notes (~7.6GB)",
     "Qwen3-4B-Instruct", std::nullopt, 7600, true, EngineType::Uzu},
    {"uzu-smollm2-1.7b-awq", "Corvale Offline AI - Efficient", "Efficient offline AI for medical notes (~1.1GB)",
     "SmolLM2-1.7B-Instruct-AWQ", std::nullopt, 1100, true, EngineType::Uzu},
    {"uzu-llama-3.2-3b-awq", "Corvale Offline AI - Balanced", "Balanced offline AI for medical notes (~2.3GB)",
     "Llama-3.2-3B-Instruct-AWQ", std::nullopt, 2300, true, EngineType::Uzu},
    {"uzu-llama-3.1-8b", "Corvale Offline AI - Premium", "Premium offline AI for medical notes (~15GB)",
     "Llama-3.1-8B-Instruct", std::nullopt, 15000, true, EngineType::Uzu},
}};

// Appends to the last name as text: "ggml-small.bin" becomes "ggml-small.bin.partial". The /
// operator would name a child instead, and replace_extension would cut names at their last dot, as
// in "Qwen3-0.6B".
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

std::string debug_form(const ModelInfo& m) {
  return fmt::format(
      "ModelInfo {{ id: \"{}\", name: \"{}\", filename: \"{}\", url: {}, size_mb: {}, is_downloaded: {}, "
      "is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {} }}",
      m.id, m.name, m.filename, m.url ? fmt::format("\"{}\"", *m.url) : std::string("None"), m.size_mb, m.is_downloaded,
      m.is_downloading, m.partial_size, m.is_directory, engine_type_name(m.engine_type));
}

std::string quoted(const fs::path& p) { return fmt::format("\"{}\"", p.string()); }

std::string fs_error(const fs::path& p, const std::error_code& ec) {
  return fmt::format("{}: {}", p.string(), ec.message());
}

}  // namespace

std::string_view engine_type_name(EngineType type) {
  switch (type) {
    case EngineType::Whisper: return "Whisper";
    case EngineType::Parakeet: return "Parakeet";
    case EngineType::Corvale: return "Corvale";
    case EngineType::Uzu: return "Uzu";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new engine is not handled.
  return "Whisper";
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["url"] = m.url ? nlohmann::ordered_json(*m.url) : nlohmann::ordered_json(nullptr);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  return j;
}

ModelManager::ModelManager(Config config, fs::path models_dir)
    : config_(std::move(config)), models_dir_(std::move(models_dir)) {
  // Trailing slashes go, so a host "h//" gives "h/ggml-small.bin". A host that is empty or only
  // slashes leaves every url unset.
  std::string host = config_.model_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  for (const auto& row : kCatalogue) {
    ModelInfo m;
    m.id = row.id;
    m.name = row.name;
    m.description = row.description;
    m.filename = row.filename;
    if (row.download_file && !host.empty()) m.url = fmt::format("{}/{}", host, *row.download_file);
    m.size_mb = row.size_mb;
    m.is_directory = row.is_directory;
    m.engine_type = row.engine_type;
    rows_.push_back(std::move(m));
  }
}

Result<std::shared_ptr<ModelManager>> ModelManager::create(Config config) {
  if (config.app_data_dir.empty()) return fail("Failed to get app data dir: no application data folder");
  fs::path models_dir = config.app_data_dir / "models";
  if (auto r = util::create_private_dir(models_dir); !r) return std::unexpected(r.error());
  auto manager = std::shared_ptr<ModelManager>(new ModelManager(std::move(config), std::move(models_dir)));
  // A bundled model that is there but cannot be copied makes the whole creation fail; having none
  // to copy is a success.
  if (auto migrated = manager->migrate_bundled_model(); !migrated) return std::unexpected(migrated.error());
  manager->update_download_status();
  manager->auto_select_model();
  return manager;
}

Result<> ModelManager::migrate_bundled_model() {
  if (!config_.resource_dir) return {};
  const fs::path source = *config_.resource_dir / "models" / kBundledModelFile;
  const fs::path target = models_dir_ / kBundledModelFile;
  std::error_code ec;
  // An existing target is left as it is, so the copy normally happens once. After the user deletes
  // that model, the next creation copies it in again if the source is still there.
  if (!fs::is_regular_file(source, ec) || fs::exists(target, ec)) return {};
  logger()->debug("Migrating bundled model {} to user directory", kBundledModelFile);
  // Copied under a hidden name first: an interrupted copy must never look like a complete model.
  const fs::path staging = models_dir_ / fmt::format(".{}.migrating", kBundledModelFile);
  // Overwriting matters because a run that was cut off may have left a staging file, on which a
  // plain copy would fail.
  fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
  // Staging lies in the same folder as the target, so the rename moves no data and the final name
  // appears only with the full content.
  if (!ec) fs::rename(staging, target, ec);
  if (ec) {
    // A separate code, because remove would overwrite ec and the message would lose the real
    // reason.
    std::error_code ignored;
    fs::remove(staging, ignored);
    return fail(fs_error(target, ec));
  }
  logger()->debug("Successfully migrated {}", kBundledModelFile);
  return {};
}

void ModelManager::auto_select_model() {
  if (!config_.settings || !settings::get_settings(*config_.settings).selected_model.empty()) return;
  std::optional<ModelInfo> pick;
  {
    std::lock_guard lock(mu_);
    // Reads rows_, so it may be called only under mu_, and the pointer it returns is used only
    // within this block.
    auto downloaded = [&](std::string_view id) -> const ModelInfo* {
      for (const auto& m : rows_)
        if (m.id == id && m.is_downloaded) return &m;
      return nullptr;
    };
    // Preference: the recommended model, then "small", then the first downloaded row in catalogue
    // order that can transcribe.
    const ModelInfo* found = downloaded(kRecommendedFirstModel);
    if (!found) found = downloaded("small");
    // Note-generation rows cannot transcribe; selecting one would make every load fail.
    for (const auto& m : rows_) {
      if (found) break;
      if (m.is_downloaded && m.engine_type != EngineType::Uzu) found = &m;
    }
    // Copied because the pointer leads into rows_, which other threads may change once the lock is
    // released. The settings are then written without holding mu_.
    if (found) pick = *found;
  }
  if (!pick) return;
  logger()->debug("Auto-selecting model: {} ({})", pick->id, pick->name);
  auto written = settings::update_settings(*config_.settings, [&](settings::AppSettings& s) -> Result<> {
    // The check at the top ran before this update, so a choice made in between is looked for again
    // and kept.
    if (!s.selected_model.empty()) return fail("a model was selected meanwhile");
    s.selected_model = pick->id;
    return {};
  });
  // A failed write is not passed on: create() succeeds without an automatic selection.
  if (written) logger()->debug("Successfully auto-selected model: {}", pick->id);
}

// Recomputes the flags of each row from disk, replacing whatever they held. It takes mu_ itself,
// so callers must have released it.
void ModelManager::update_download_status() {
  std::lock_guard lock(mu_);
  for (auto& m : rows_) {
    const fs::path model_path = models_dir_ / m.filename;
    const fs::path partial_path = with_suffix(model_path, ".partial");
    std::error_code ec;
    if (m.is_directory) {
      const fs::path extracting = with_suffix(model_path, ".extracting");
      // symlink_status looks at the entry itself, so a link with a missing target is found too.
      // Every call removes this folder, so none may run while an archive is being unpacked into
      // it.
      if (fs::exists(fs::symlink_status(extracting, ec))) {
        logger()->debug("Cleaning up interrupted extraction for model: {}", m.id);
        // remove_all unlinks a symbolic link without following it.
        fs::remove_all(extracting, ec);
      }
      // A plain file under this name does not count for a directory model. An error while looking
      // counts as absent, here and for single files.
      m.is_downloaded = fs::is_directory(model_path, ec);
    } else {
      m.is_downloaded = fs::exists(model_path, ec);
    }
    // Means only that a .partial file exists, which may be left from an earlier run; a row can be
    // downloaded and downloading at once.
    m.is_downloading = fs::exists(partial_path, ec);
    m.partial_size = 0;
    if (m.is_downloading) {
      const auto size = fs::file_size(partial_path, ec);
      // On error file_size returns the largest possible number, so the size is taken only on
      // success and otherwise stays 0.
      if (!ec) m.partial_size = size;
    }
  }
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& m : rows_)
    if (m.id == id) return m;
  return std::nullopt;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// Checks the cached flags first and then the disk, because files may have changed since the last
// scan: a model removed by hand gives "Complete model file not found" and not a path that leads
// nowhere. A .partial file beside the model also refuses it, even if it appeared after the scan.
Result<fs::path> ModelManager::get_model_path(std::string_view id) const {
  const auto info = get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  if (!info->is_downloaded) return fail("Model not available: {}", id);
  if (info->is_downloading) return fail("Model is currently downloading: {}", id);
  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = with_suffix(model_path, ".partial");
  std::error_code ec;
  const bool partial = fs::exists(partial_path, ec);
  if (info->is_directory) {
    if (fs::is_directory(model_path, ec) && !partial) return model_path;
    return fail("Complete model directory not found: {}", id);
  }
  if (fs::exists(model_path, ec) && !partial) return model_path;
  return fail("Complete model file not found: {}", id);
}

Result<> ModelManager::delete_model(std::string_view id) {
  logger()->debug("ModelManager: delete_model called for: {}", id);
  // A copy of the row, so mu_ is not held while files are deleted, which can take long for a large
  // model folder.
  const auto info = get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = with_suffix(model_path, ".partial");
  logger()->debug("ModelManager: Found model info: {}", debug_form(*info));
  logger()->debug("ModelManager: Model path: {}", quoted(model_path));
  logger()->debug("ModelManager: Partial path: {}", quoted(partial_path));

  bool removed = false;
  std::error_code ec;
  if (info->is_directory) {
    if (fs::is_directory(model_path, ec)) {
      logger()->debug("ModelManager: Deleting model directory at: {}", quoted(model_path));
      fs::remove_all(model_path, ec);
      if (ec) return fail(fs_error(model_path, ec));
      logger()->debug("ModelManager: Model directory deleted successfully");
      removed = true;
    }
  } else if (fs::exists(fs::symlink_status(model_path, ec))) {
    logger()->debug("ModelManager: Deleting model file at: {}", quoted(model_path));
    fs::remove(model_path, ec);
    if (ec) return fail(fs_error(model_path, ec));
    logger()->debug("ModelManager: Model file deleted successfully");
    removed = true;
  }
  // Tried whether or not a full model was found, so the remains of an unfinished download can be
  // deleted on their own. Looking at the entry itself also catches a link with no target.
  if (fs::exists(fs::symlink_status(partial_path, ec))) {
    logger()->debug("ModelManager: Deleting partial file at: {}", quoted(partial_path));
    fs::remove(partial_path, ec);
    if (ec) return fail(fs_error(partial_path, ec));
    logger()->debug("ModelManager: Partial file deleted successfully");
    removed = true;
  }
  // Neither the model nor a partial file was there, so nothing changed and no new scan is needed.
  if (!removed) return fail("No model files found to delete");
  update_download_status();
  logger()->debug("ModelManager: Download status updated");
  return {};
}

Result<> ModelManager::cancel_download(std::string_view id) {
  logger()->debug("ModelManager: cancel_download called for: {}", id);
  {
    // The block ends before update_download_status, which locks mu_ again; holding it across that
    // call would lock it twice in one thread.
    std::lock_guard lock(mu_);
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ModelInfo& m) { return m.id == id; });
    if (it == rows_.end()) return fail("Model not found: {}", id);
    it->is_downloading = false;
  }
  update_download_status();
  logger()->debug("ModelManager: Download cancelled for: {}", id);
  return {};
}

// Asks whether anything can transcribe: with only note-generation models on disk the answer is
// false. It reads the cached flags, so it is as recent as the last scan.
bool has_any_models_available(const ModelManager& manager) {
  const auto rows = manager.get_available_models();
  return std::any_of(rows.begin(), rows.end(),
                     [](const ModelInfo& m) { return m.is_downloaded && m.engine_type != EngineType::Uzu; });
}

bool has_any_models_or_downloads(const ModelManager& manager) { return has_any_models_available(manager); }

}  // namespace corvale::managers::model
