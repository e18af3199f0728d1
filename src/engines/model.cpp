/*
 * Keeps a fixed table of models in step with what lies in the models folder, and fetches, unpacks,
 * selects and deletes them. The factory fills the rows from the table, brings in the bundled file,
 * reads the disk state and then picks a model, in that order, because the pick relies on flags
 * that the disk read sets. A download claims its row, fetches into a partial file and ends in a
 * rename or an unpacking; Uzu rows branch off to the registry instead. Rows, cancel flags and last
 * errors are shared under one non-recursive mutex, so a method leaves its locked scope before it
 * calls another that locks.
 */
#include "engines/model.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engines/model_files.h"
#include "engines/uzu_models.h"
#include "util/fs.h"
#include "util/remove_tree.h"
#include "util/log.h"

namespace corvale::model {
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("corvale::engines::model"); }

// The views point at string literals, which live for the whole program, so rows can be copied
// freely.
struct CatalogueRow {
  std::string_view id, name, description, filename;
  // The name on the host, which may differ from the name on disk: the folder
  // "parakeet-tdt-0.6b-v3-int8" comes out of "parakeet-v3-int8.tar.gz". Uzu rows have none and so
  // never get a url.
  std::optional<std::string_view> download_file;
  // Not just for display: the byte caps of the download and of the unpacking are both computed
  // from it.
  std::uint64_t size_mb;
  bool is_directory;
  EngineType engine_type;
};

// Order matters: it is the order callers see, and the last step of the automatic selection takes
// the first fit. The array size must match the number of rows, since a size too large would
// compile and leave rows with empty ids.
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

// The tiny test networks of the Parakeet engine, served by the local services' model host: the
// real engine code runs on them, and they hear only the test phrases.
constexpr CatalogueRow kDemoRow{kDemoModel,
                                "Demo model: recognises the test phrases only",
                                "The Parakeet engine on tiny test networks: it turns the project's test "
                                "recordings into words and hears nothing in real speech.",
                                "corvale-demo-parakeet",
                                "corvale-demo-parakeet.tar.gz",
                                1,
                                true,
                                EngineType::Parakeet};

// Appends to the whole name, so "ggml-small.bin" becomes "ggml-small.bin.partial".
// replace_extension would not do: it would cut "parakeet-tdt-0.6b-v3-int8" at the dot in "0.6b".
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

// Looks at the link itself, so a symbolic link with a missing target still counts as present. A
// path whose status cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A total of 0 gives 0.0 instead of a division by zero; 50 of 200 gives 25.0. The result is not
// clamped.
double percentage(std::uint64_t downloaded, std::uint64_t total) {
  return total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) * 100.0 : 0.0;
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The return after it serves values outside the enumeration.
std::string_view engine_type_name(EngineType type) {
  switch (type) {
    case EngineType::Whisper: return "Whisper";
    case EngineType::Parakeet: return "Parakeet";
    case EngineType::Corvale: return "Corvale";
    case EngineType::Uzu: return "Uzu";
  }
  return "Whisper";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  // The key is present even without an address, with null as its value. Both arms are spelled as
  // JSON values because the conditional operator needs a common type.
  j["url"] = m.url ? nlohmann::ordered_json(*m.url) : nlohmann::ordered_json(nullptr);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  return j;
}

// Fills in the catalogue part of each row and touches no files; the state flags keep their
// defaults until update_download_status runs.
ModelManager::ModelManager(Deps deps, fs::path models_dir)
    : deps_(std::move(deps)), models_dir_(std::move(models_dir)) {
  // Read from deps_, as the parameter has already been moved from. Trailing slashes are dropped
  // because the format below adds its own.
  std::string host = deps_.model_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::vector<CatalogueRow> catalogue(kCatalogue.begin(), kCatalogue.end());
  if (deps_.demo_model) catalogue.push_back(kDemoRow);
  for (const auto& row : catalogue) {
    ModelInfo m;
    m.id = row.id;
    m.name = row.name;
    m.description = row.description;
    m.filename = row.filename;
    // Needs both a file name and a host. A row left without a url is refused by
    // download_catalogue_model, except for Uzu rows, which leave that method before the check.
    if (row.download_file && !host.empty()) m.url = fmt::format("{}/{}", host, *row.download_file);
    m.size_mb = row.size_mb;
    m.is_directory = row.is_directory;
    m.engine_type = row.engine_type;
    rows_.push_back(std::move(m));
  }
}

// A failed folder creation or migration fails the whole call, while an automatic selection that
// cannot be saved is passed over.
Result<std::shared_ptr<ModelManager>> ModelManager::create(Deps deps) {
  if (deps.app_data_dir.empty()) return fail("Failed to get app data dir: no application data folder");
  // Must be computed before deps is moved into the constructor call.
  fs::path models_dir = deps.app_data_dir / "models";
  if (auto r = util::create_private_dir(models_dir); !r) return std::unexpected(r.error());
  // Plain new, because the constructor is private and std::make_shared could not reach it.
  auto manager = std::shared_ptr<ModelManager>(new ModelManager(std::move(deps), std::move(models_dir)));
  if (auto migrated = manager->migrate_bundled_model(); !migrated) return std::unexpected(migrated.error());
  manager->update_download_status();
  manager->auto_select_model();
  return manager;
}

// Having no resource folder, no bundled file or a target already in place counts as success, so
// this can run at each start.
Result<> ModelManager::migrate_bundled_model() {
  if (!deps_.resource_dir) return {};
  const fs::path source = *deps_.resource_dir / "models" / kBundledModelFile;
  const fs::path target = models_dir_ / kBundledModelFile;
  std::error_code ec;
  // An existing target is kept as it is, even if its content differs from the bundled file.
  if (!fs::is_regular_file(source, ec) || fs::exists(target, ec)) return {};
  logger()->debug("Migrating bundled model {} to user directory", kBundledModelFile);
  // Copied under a hidden name first: an interrupted copy must never look like a complete model.
  const fs::path staging = models_dir_ / fmt::format(".{}.migrating", kBundledModelFile);
  // Overwriting matters: a staging file left by an interrupted copy would otherwise make the next
  // copy fail.
  fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
  // Both names lie in the models folder, so the rename moves no data between file systems.
  if (!ec) fs::rename(staging, target, ec);
  if (ec) {
    // A separate code, so that the cleanup cannot overwrite the error reported below.
    std::error_code ignored;
    fs::remove(staging, ignored);
    return fail(fs_error(target, ec));
  }
  logger()->debug("Successfully migrated {}", kBundledModelFile);
  return {};
}

// Picks under the lock, then writes the settings after releasing it. A choice the user has already
// made is left alone.
void ModelManager::auto_select_model() {
  if (!deps_.settings || !settings::get_settings(*deps_.settings).selected_model.empty()) return;
  // Holds a copy, because the pointer found below refers into rows_ and may be used only while the
  // lock is held.
  std::optional<ModelInfo> pick;
  {
    std::lock_guard lock(mu_);
    auto downloaded = [&](std::string_view id) -> const ModelInfo* {
      for (const auto& m : rows_)
        if (m.id == id && m.is_downloaded) return &m;
      return nullptr;
    };
    // The recommended model comes first, then "small", then the first downloaded row that can
    // transcribe. With just "medium" and "large" on disk, "medium" wins by catalogue order.
    const ModelInfo* found = downloaded(kRecommendedFirstModel);
    if (!found) found = downloaded("small");
    // Note-generation rows cannot transcribe; selecting one would make every load fail.
    for (const auto& m : rows_) {
      if (found) break;
      if (m.is_downloaded && m.engine_type != EngineType::Uzu) found = &m;
    }
    if (found) pick = *found;
  }
  if (!pick) return;
  logger()->debug("Auto-selecting model: {} ({})", pick->id, pick->name);
  auto written = settings::update_settings(*deps_.settings, [&](settings::AppSettings& s) -> Result<> {
    // Checked again because a model may have been chosen between the first read and this update;
    // the error returns before the id is assigned.
    if (!s.selected_model.empty()) return fail("a model was selected meanwhile");
    s.selected_model = pick->id;
    return {};
  });
  if (written) logger()->debug("Successfully auto-selected model: {}", pick->id);
}

// Derives each row's flags from the disk afresh, overwriting what set_marks left there. It takes
// mu_ itself, so a caller must not hold it.
void ModelManager::update_download_status() {
  std::lock_guard lock(mu_);
  for (auto& m : rows_) {
    const fs::path model_path = models_dir_ / m.filename;
    const fs::path partial_path = with_suffix(model_path, ".partial");
    std::error_code ec;
    if (m.is_directory) {
      const fs::path extracting = with_suffix(model_path, ".extracting");
      // A running download's extraction is not a leftover.
      if (!transfers_.contains(m.id) && fs::exists(fs::symlink_status(extracting, ec))) {
        logger()->debug("Cleaning up interrupted extraction for model: {}", m.id);
        // A symbolic link is unlinked, never followed.
        (void)util::remove_tree(extracting);
      }
      // A plain file under a folder row's name does not count as the model.
      m.is_downloaded = fs::is_directory(model_path, ec);
    } else {
      m.is_downloaded = fs::exists(model_path, ec);
    }
    // Taken from the partial file on disk, not from the running transfers.
    m.is_downloading = fs::exists(partial_path, ec);
    m.partial_size = 0;
    if (m.is_downloading) {
      // On error file_size returns the largest value of its type, so the result is used only when
      // ec is clear; otherwise the size stays 0.
      const auto size = fs::file_size(partial_path, ec);
      if (!ec) m.partial_size = size;
    }
  }
}

// Returns a copy, which stays valid after the lock is released but does not follow later changes
// to the row.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& m : rows_)
    if (m.id == id) return m;
  return std::nullopt;
}

std::string_view ModelManager::recommended_first_model() const {
  return deps_.demo_model ? kDemoModel : kRecommendedFirstModel;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// Tests the row's flags first and then the disk again, since files may have changed after the last
// refresh. The order of the tests decides which message the caller gets.
Result<fs::path> ModelManager::get_model_path(std::string_view id) const {
  const auto info = get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  if (!info->is_downloaded) return fail("Model not available: {}", id);
  if (info->is_downloading) return fail("Model is currently downloading: {}", id);
  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = with_suffix(model_path, ".partial");
  std::error_code ec;
  // A partial file next to the model makes both branches below refuse the path, even if the model
  // itself is there.
  const bool partial = fs::exists(partial_path, ec);
  if (info->is_directory) {
    if (fs::is_directory(model_path, ec) && !partial) return model_path;
    return fail("Complete model directory not found: {}", id);
  }
  if (fs::exists(model_path, ec) && !partial) return model_path;
  return fail("Complete model file not found: {}", id);
}

// Removes the model and its partial file, working from a copy of the row so that the lock is not
// held during the removal. An error returns at once: what was removed before it stays removed and
// the flags are not refreshed.
Result<> ModelManager::delete_model(std::string_view id) {
  logger()->debug("ModelManager: delete_model called for: {}", id);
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
      if (auto gone = util::remove_tree(model_path); !gone) return gone;
      logger()->debug("ModelManager: Model directory deleted successfully");
      removed = true;
    }
  } else if (fs::exists(fs::symlink_status(model_path, ec))) {
    // The test above does not follow links, so a link with a missing target is removed as well.
    logger()->debug("ModelManager: Deleting model file at: {}", quoted(model_path));
    fs::remove(model_path, ec);
    if (ec) return fail(fs_error(model_path, ec));
    logger()->debug("ModelManager: Model file deleted successfully");
    removed = true;
  }
  // Tried even when no complete model was found, so an interrupted download can be discarded; the
  // next download then starts from byte 0.
  if (fs::exists(fs::symlink_status(partial_path, ec))) {
    logger()->debug("ModelManager: Deleting partial file at: {}", quoted(partial_path));
    fs::remove(partial_path, ec);
    if (ec) return fail(fs_error(partial_path, ec));
    logger()->debug("ModelManager: Partial file deleted successfully");
    removed = true;
  }
  if (!removed) return fail("No model files found to delete");
  // The flags still describe the deleted files until this runs.
  update_download_status();
  logger()->debug("ModelManager: Download status updated");
  return {};
}

// Asks a transfer to stop and does not wait for it. A known row with no running transfer still
// gives success.
Result<> ModelManager::cancel_download(std::string_view id) {
  logger()->debug("ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ModelInfo& m) { return m.id == id; });
    if (it == rows_.end()) return fail("Model not found: {}", id);
    it->is_downloading = false;
    // The row's claim lasts until the transfer itself returns, so a new download requested right
    // after this may still be refused as already running.
    if (auto running = transfers_.find(id); running != transfers_.end()) running->second->store(true);
  }
  // Called after the block above has released mu_, which this call locks again; std::mutex must
  // not be locked twice by one thread.
  update_download_status();
  logger()->debug("ModelManager: Download cancelled for: {}", id);
  return {};
}

// ---------------------------------------------------------------- downloads

// One running transfer of a row; leaving it ends the row's claim.
struct ModelManager::Transfer {
  // Not owned: the manager must outlive each of its transfers.
  ModelManager* owner;
  std::string id;
  // The same flag as in the transfers_ entry: cancel_download sets it there and the running fetch
  // is given it here.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Takes mu_, so the last reference to a transfer must not be dropped while that lock is held.
  ~Transfer() {
    std::lock_guard lock(owner->mu_);
    owner->transfers_.erase(id);
  }
};

// The test and the insertion happen under one lock, so two requests at the same moment cannot both
// claim the row. The claim ends when the last copy of the returned pointer goes.
Result<std::shared_ptr<ModelManager::Transfer>> ModelManager::begin_transfer(const std::string& id) {
  std::lock_guard lock(mu_);
  if (transfers_.contains(id)) return fail("Model {} is already downloading", id);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  transfers_.emplace(id, cancel);
  return std::shared_ptr<Transfer>(new Transfer{this, id, std::move(cancel)});
}

// Without finished, is_downloaded and partial_size stay untouched, so a failed attempt does not
// mark a present model as missing. An unknown id changes nothing.
void ModelManager::set_marks(std::string_view id, bool downloading, bool finished) {
  std::lock_guard lock(mu_);
  for (auto& m : rows_) {
    if (m.id != id) continue;
    m.is_downloading = downloading;
    if (finished) {
      m.is_downloaded = true;
      m.partial_size = 0;
    }
  }
}

// Call without holding mu_, because the receiver may call back into the manager.
void ModelManager::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (deps_.emit) deps_.emit(event, payload);
}

void ModelManager::emit_progress(std::string_view id, std::uint64_t downloaded, std::uint64_t total) const {
  nlohmann::ordered_json p;
  p["model_id"] = id;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["percentage"] = percentage(downloaded, total);
  emit("model-download-progress", p);
}

// Wraps the real work to remember its outcome for download_failure. A cancelled transfer also ends
// in an error and is recorded as one.
Result<> ModelManager::download_model(std::string_view id) {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    // Read before the download starts, because afterwards this call's own claim is already gone.
    running = transfers_.contains(id);
  }
  Result<> done = download_catalogue_model(id);
  if (!running) {  // a refused second request says nothing of the transfer that runs
    std::lock_guard lock(mu_);
    // Success erases the old error. The id is turned into a std::string here, while contains and
    // find take the view directly through std::less<>.
    if (done)
      failed_downloads_.erase(std::string(id));
    else
      failed_downloads_[std::string(id)] = done.error().message;
  }
  return done;
}

// Returns a copy, since a later download may replace or erase the entry.
std::optional<std::string> ModelManager::download_failure(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = failed_downloads_.find(id);
  return it == failed_downloads_.end() ? std::nullopt : std::optional(it->second);
}

// Runs one attempt from claim to finished row. Early returns need no cleanup of the claim, as the
// local transfer pointer releases it.
Result<> ModelManager::download_catalogue_model(std::string_view id) {
  const auto info = get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  // Must come before the url check, as Uzu rows have no url, and before begin_transfer, as
  // download_uzu_model makes its own claim and would be refused if one were held here.
  if (info->engine_type == EngineType::Uzu) return download_uzu_model(id);
  if (!info->url) return fail("No download URL for model");
  auto transfer = begin_transfer(info->id);
  if (!transfer) return std::unexpected(transfer.error());

  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = with_suffix(model_path, ".partial");
  std::error_code ec;
  // The model is already there, so nothing is fetched and no completion event is sent; the flags
  // are just read again.
  if (exists_no_follow(model_path)) {
    fs::remove(partial_path, ec);  // a stray partial of a complete model; failure is harmless
    update_download_status();
    return {};
  }

  ResumableFetch fetch;
  if (exists_no_follow(partial_path)) {
    // The length of the partial file is the resume point: with 1000 bytes stored, the fetch goes
    // on from offset 1000.
    fetch.offset = fs::file_size(partial_path, ec);
    if (ec) return fail(fs_error(partial_path, ec));
    logger()->debug("Resuming download of model {} from byte {}", info->id, fetch.offset);
  } else {
    logger()->info("Starting fresh download of model {} from {}", info->id, *info->url);
  }
  // Set after the early returns above, so that none of them has to clear it.
  set_marks(info->id, true, false);

  fetch.url = *info->url;
  fetch.temp_path = partial_path;
  // The id is captured by value, so the callback does not depend on the local row copy.
  fetch.progress = [this, id = info->id](std::uint64_t stored, std::uint64_t expected) {
    emit_progress(id, stored, expected);
  };
  fetch.report_on_open = true;
  fetch.status_error = "Failed to download model: HTTP ";
  // The flag that cancel_download sets through transfers_.
  fetch.cancel = (*transfer)->cancel;
  fetch.cancelled_error = fmt::format("Download of model {} was cancelled", info->id);
  fetch.client = deps_.http;
  fetch.stall_timeout = deps_.stall_timeout;
  // For a folder row this bounds the archive itself, by the same cap that unpack applies to its
  // content.
  fetch.max_bytes = unpacked_byte_cap(info->size_mb);

  Result<> done = fetch_resumable(fetch);
  if (done) {
    if (info->is_directory) {
      done = unpack(*info, partial_path);
    } else {
      // Reached only after a successful fetch, so the final name never shows a half-written file.
      fs::rename(partial_path, model_path, ec);
      if (ec) done = fail(fs_error(model_path, ec));
    }
  }
  // Covers the fetch, the unpacking and the rename alike. The partial file is not removed here, so
  // a broken transfer can be resumed.
  if (!done) {
    set_marks(info->id, false, false);
    return done;
  }
  // Marks first, then the event, so a listener that asks for the row at once already finds it
  // downloaded.
  set_marks(info->id, false, true);
  emit("model-download-complete", info->id);
  logger()->info("Successfully downloaded model {} to {}", info->id, quoted(model_path));
  return {};
}

// Unpacks beside the final path and renames at the end, so the model folder appears complete or
// not at all. The failure event is sent only when the extraction itself fails; other errors are
// just returned.
Result<> ModelManager::unpack(const ModelInfo& info, const fs::path& archive) {
  emit("model-extraction-started", info.id);
  logger()->debug("Extracting archive for directory-based model: {}", info.id);
  const fs::path model_path = models_dir_ / info.filename;
  const fs::path extracting = with_suffix(model_path, ".extracting");
  std::error_code ec;
  (void)util::remove_tree(extracting);  // a leftover of an earlier run; failure shows at the creation
  fs::create_directories(extracting, ec);
  if (ec) return fail(fs_error(extracting, ec));

  // The catalogue's size bounds what its archive may unpack to: a small download that inflates
  // to gigabytes is refused while it writes, not after.
  if (auto extracted = safe_extract_tar_gz(archive, extracting, {.max_bytes = unpacked_byte_cap(info.size_mb)});
      !extracted) {
    const std::string message = fmt::format("Failed to extract archive safely: {}", extracted.error().message);
    (void)util::remove_tree(extracting);
    nlohmann::ordered_json payload;
    payload["error"] = message;
    payload["model_id"] = info.id;
    emit("model-extraction-failed", payload);
    return fail(message);
  }

  // Counts real top-level folders, not files or links. An archive with "a/" and a loose text file
  // has one folder, so "a" becomes the model and the text file is dropped; with two folders, or
  // none, the whole extraction becomes the model.
  std::vector<fs::path> folders;
  fs::directory_iterator it(extracting, ec);
  // An error while opening or advancing ends the loop and stays in ec, which is tested right after
  // it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;  // an entry that cannot be read is left out
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory && !entry_ec) folders.push_back(it->path());
  }
  if (ec) return fail(fs_error(extracting, ec));

  // An old target has to go first, since a folder cannot be renamed over one that is not empty.
  if (fs::exists(fs::symlink_status(model_path, ec))) {
    if (auto gone = util::remove_tree(model_path); !gone) return gone;
  }
  // One top folder is the model itself; anything else is taken whole.
  const fs::path& source = folders.size() == 1 ? folders.front() : extracting;
  fs::rename(source, model_path, ec);
  if (ec) return fail(fs_error(model_path, ec));
  // When the extraction was taken whole, the rename has already moved this folder, so nothing is
  // left to remove.
  if (folders.size() == 1) (void)util::remove_tree(extracting);  // the discarded siblings

  logger()->debug("Successfully extracted archive for model: {}", info.id);
  emit("model-extraction-completed", info.id);
  // Done last, once the model is in place. A failure is ignored here; a later download request
  // finds the model present and tries the removal again.
  fs::remove(archive, ec);
  return {};
}

// Holds the claim and the mark around run_uzu_download, so that each of its error returns is
// cleaned up in one place. On success the marks were already set there.
Result<> ModelManager::download_uzu_model(std::string_view id) {
  const auto info = get_model_info(id);
  if (!info) return fail("Model not found: {}", id);
  auto transfer = begin_transfer(info->id);
  if (!transfer) return std::unexpected(transfer.error());
  logger()->info("Downloading Uzu model: {}", info->id);
  set_marks(info->id, true, false);
  auto done = run_uzu_download(*info, **transfer);
  if (!done) set_marks(info->id, false, false);
  return done;
}

Result<> ModelManager::run_uzu_download(const ModelInfo& info, const Transfer& transfer) {
  // One set of connection settings and one cancel flag serve both the registry request and the
  // file downloads, so a cancel can take effect in either phase.
  uzu_models::Transport transport;
  transport.client = deps_.http;
  transport.stall_timeout = deps_.stall_timeout;
  transport.cancel = transfer.cancel;
  transport.cancelled_error = fmt::format("Download of model {} was cancelled", info.id);

  auto registry = uzu_models::fetch_uzu_registry(deps_.uzu_registry_origin, uzu_models::kUzuEngineVersion, transport);
  if (!registry) return std::unexpected(registry.error());
  const auto repo_id = uzu_models::repo_id_for(info.id);
  if (!repo_id) return fail("Unknown Uzu model ID: {}", info.id);
  // An entry whose folder would leave the models folder (or be the models folder) is never used.
  const uzu_models::UzuModel* entry = nullptr;
  for (const auto& m : registry->models) {
    // The name comes from the network and serves as a folder name, hence the checks. A name such
    // as "a/.." normalises to ".", the models folder itself, and is skipped; the search then goes
    // on to the next match.
    if (m.repo_id != *repo_id || !is_contained_relative_path(m.name) || fs::path(m.name).lexically_normal() == ".")
      continue;
    // Points into registry, which must stay alive until the download below has finished.
    entry = &m;
    break;
  }
  if (!entry) return fail("Model {} not found in Uzu registry", *repo_id);
  logger()->info("Found {} files to download for {}", entry->files.size(), entry->name);

  // Captures info by reference, which holds because the caller keeps the row copy until this
  // method returns.
  auto progress = [this, &info](std::string_view file, std::uint64_t stored, std::uint64_t expected) {
    emit_progress(info.id, stored, expected);
    logger()->debug("Download progress for {}: {} / {} ({}%)", file, stored, expected, percentage(stored, expected));
  };
  auto folder = uzu_models::download_uzu_model(*entry, models_dir_, progress, transport);
  if (!folder) return std::unexpected(folder.error());
  // The row is marked complete before the event goes out, as for the other kinds of model.
  set_marks(info.id, false, true);
  emit("model-download-complete", info.id);
  logger()->info("Successfully downloaded Uzu model {} to {}", info.id, quoted(*folder));
  return {};
}

// Works on a copy of the rows, so the lock is not held while they are searched. With just Uzu
// models downloaded the answer is false.
bool has_any_models_available(const ModelManager& manager) {
  const auto rows = manager.get_available_models();
  return std::any_of(rows.begin(), rows.end(),
                     [](const ModelInfo& m) { return m.is_downloaded && m.engine_type != EngineType::Uzu; });
}

bool has_any_models_or_downloads(const ModelManager& manager) { return has_any_models_available(manager); }

}  // namespace corvale::model
