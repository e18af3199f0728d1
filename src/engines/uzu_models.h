#pragma once
// The on-device language models' registry and their file-by-file download. The registry answers,
// for one engine version, which models exist and where each of their files is fetched; a model's
// files land in "models/<entry name>/<file name>", each written first to "<file name>.part" and
// resumed from it after an interruption. ModelManager::download_uzu_model is the one caller.
//
// Everything here blocks the calling thread (a command task) and holds no lock.
//
// Error texts: "Failed to fetch Uzu registry", "Registry API returned error: {status}",
// "Failed to parse registry JSON", "Failed to download file: {name}", a file-system error for the
// model folder. The cause of an outer message is logged, not returned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::net {
class HttpClient;
}

namespace corvale::uzu_models {

// The engine version whose models are asked for.
inline constexpr std::string_view kUzuEngineVersion = "0.1.5";

struct UzuModelFile {
  std::string name;  // path inside the model folder; may hold "/" for subfolders
  std::string url;
};

struct UzuModel {
  std::string id;
  std::string toolchain_version;
  std::string repo_id;  // the key a catalogue row is found by
  std::string name;     // the folder under the models folder
  std::vector<UzuModelFile> files;
};

struct UzuRegistry {
  std::vector<UzuModel> models;
};

// The registry's repository id of a catalogue row of kind Uzu; none for any other id.
std::optional<std::string_view> repo_id_for(std::string_view catalogue_id);

// Every key required, a key given twice refused, other keys ignored. Fails with the reason.
Result<UzuRegistry> parse_uzu_registry(std::string_view text);

struct Transport {
  std::shared_ptr<net::HttpClient> client;  // none: a new libcurl client per request
  std::chrono::milliseconds stall_timeout{60'000};
  std::shared_ptr<const std::atomic<bool>> cancel;  // stops the running file at its next chunk
  std::string cancelled_error;
};

// GET {registry_origin}/api/v1/models/list/uzu/{version}?includeTraces=false
Result<UzuRegistry> fetch_uzu_registry(std::string_view registry_origin, std::string_view version,
                                       const Transport& transport = {});

using ModelProgress = std::function<void(std::string_view file, std::uint64_t stored, std::uint64_t expected)>;
using FileProgress = std::function<void(std::uint64_t stored, std::uint64_t expected)>;

// Fetches the entry's missing files in order into models_dir / entry.name; files already present
// are skipped. Answers the model folder. File addresses must be https (http only for loopback).
Result<std::filesystem::path> download_uzu_model(const UzuModel& entry, const std::filesystem::path& models_dir,
                                                 const ModelProgress& progress, const Transport& transport = {});

// One file, resumed from "<destination>.part" when that exists, renamed into place when complete.
Result<> download_uzu_file(const std::string& url, const std::filesystem::path& destination,
                           const FileProgress& progress, const Transport& transport = {});

}  // namespace corvale::uzu_models
