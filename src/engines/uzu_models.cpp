/*
 * Turns a JSON list of models into typed records and brings a chosen model's files into a folder.
 * The text passes a key check, then a strict reader that stops at the first bad field and names
 * its place. Each file gathers in a temporary neighbour and takes its final name by a rename, so
 * presence under that name marks completion. Nothing is kept in memory between calls; one attempt
 * builds on another through the files on disk.
 */
#include "engines/uzu_models.h"

#include <array>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "engines/model_files.h"
#include "net/http_client.h"
#include "util/json_keys.h"
#include "util/log.h"

namespace corvale::uzu_models {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger() { return log::get("corvale::engines::uzu_models"); }

// The array's size is spelled out, so a new row needs a new count. With 6 declared and 5 rows
// given, the sixth pair would be empty and repo_id_for would answer an empty id with an empty
// repository.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRepoIds{{
    {"uzu-qwen3-0.6b", "Qwen/Qwen3-0.6B"},
    {"uzu-qwen3-4b", "Qwen/Qwen3-4B-Instruct-2507"},
    {"uzu-smollm2-1.7b-awq", "trymirai/SmolLM2-1.7B-Instruct-AWQ"},
    {"uzu-llama-3.2-3b-awq", "trymirai/Llama-3.2-3B-Instruct-AWQ"},
    {"uzu-llama-3.1-8b", "meta-llama/Llama-3.1-8B-Instruct"},
}};

// The where text only feeds the message, with positions counted from 0: a second file without an
// address gives: file 1 of model 0 lacks "url".
Result<std::string> text_field(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("{} lacks \"{}\"", where, key);
  if (!it->is_string()) return fail("\"{}\" of {} is not text", key, where);
  return it->get<std::string>();
}

// The answer points into obj instead of copying the list, so it holds only while the parsed
// document lives; parse_uzu_registry keeps doc alive through its whole loop.
Result<const json*> list_field(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("{} lacks \"{}\"", where, key);
  if (!it->is_array()) return fail("\"{}\" of {} is not a list", key, where);
  return &*it;
}

Result<UzuModel> read_model(const json& m, std::size_t index) {
  const std::string where = fmt::format("model {}", index);
  if (!m.is_object()) return fail("{} is not an object", where);
  UzuModel model;
  for (auto [key, out] : {std::pair{"id", &model.id}, std::pair{"toolchainVersion", &model.toolchain_version},
                          std::pair{"repoId", &model.repo_id}, std::pair{"name", &model.name}}) {
    auto v = text_field(m, key, where);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto files = list_field(m, "files", where);
  if (!files) return std::unexpected(files.error());
  for (std::size_t i = 0; i < (*files)->size(); ++i) {
    const json& f = (**files)[i];
    const std::string fwhere = fmt::format("file {} of {}", i, where);
    if (!f.is_object()) return fail("{} is not an object", fwhere);
    auto name = text_field(f, "name", fwhere);
    if (!name) return std::unexpected(name.error());
    auto url = text_field(f, "url", fwhere);
    if (!url) return std::unexpected(url.error());
    model.files.push_back({std::move(*name), std::move(*url)});
  }
  return model;
}

fs::path part_path(const fs::path& destination) {
  // The whole name plus ".part": "a.json" and "a.bin" never resume each other's bytes.
  fs::path p = destination;
  p += ".part";
  return p;
}

}  // namespace

std::optional<std::string_view> repo_id_for(std::string_view catalogue_id) {
  for (auto [id, repo] : kRepoIds)
    if (id == catalogue_id) return repo;
  return std::nullopt;
}

Result<UzuRegistry> parse_uzu_registry(std::string_view text) {
  // Runs on the raw text because json::parse keeps just the last of two equal keys, and the
  // repetition could not be seen afterwards.
  auto check = util::check_json_keys(text);
  if (!check.ok) {
    if (check.duplicate) return fail("key \"{}\" given twice", *check.duplicate);
    return fail("not valid JSON");
  }
  // With exceptions off, a parse failure gives a discarded value, which is not an object and so
  // ends at the next check.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return fail("the registry is not an object");
  auto models = list_field(doc, "models", "the registry");
  if (!models) return std::unexpected(models.error());
  UzuRegistry registry;
  for (std::size_t i = 0; i < (*models)->size(); ++i) {
    auto model = read_model((**models)[i], i);
    if (!model) return std::unexpected(model.error());
    registry.models.push_back(std::move(*model));
  }
  return registry;
}

Result<UzuRegistry> fetch_uzu_registry(std::string_view registry_origin, std::string_view version,
                                       const Transport& transport) {
  const std::string url = fmt::format("{}/api/v1/models/list/uzu/{}?includeTraces=false", registry_origin, version);
  logger()->info("Fetching Uzu model registry from: {}", url);
  net::HttpRequest req;
  req.url = url;
  req.max_redirects = 10;
  const auto client = transport.client ? transport.client : net::make_curl_client();
  auto res = client->send(req);
  if (!res) {
    logger()->warn("Failed to fetch Uzu registry: {}", res.error().message);
    return fail("Failed to fetch Uzu registry");
  }
  if (res->status < 200 || res->status > 299)
    return fail("Registry API returned error: {}", net::status_text(res->status));
  auto registry = parse_uzu_registry(res->body);
  if (!registry) {
    logger()->warn("Failed to parse registry JSON: {}", registry.error().message);
    return fail("Failed to parse registry JSON");
  }
  logger()->info("Fetched {} Uzu models from registry", registry->models.size());
  return registry;
}

Result<> download_uzu_file(const std::string& url, const fs::path& destination, const FileProgress& progress,
                           const Transport& transport) {
  if (auto allowed = config::check_http_address("file address", url); !allowed) return std::unexpected(allowed.error());
  const fs::path temp = part_path(destination);
  model::ResumableFetch fetch;
  std::error_code ec;
  // A leftover partial file sets the starting point: with 4096 bytes stored, the fetch is asked to
  // go on from byte 4096.
  if (fs::exists(fs::symlink_status(temp, ec))) {
    fetch.offset = fs::file_size(temp, ec);
    if (ec) return fail(model::fs_error(temp, ec));
    logger()->debug("Resuming download from byte {}", fetch.offset);
  }
  fetch.url = url;
  fetch.temp_path = temp;
  fetch.progress = progress;
  // File names may hold subfolders, as in "a/b.json", while download_uzu_model creates just the
  // model folder.
  fetch.create_parents = true;
  fetch.status_error = "Failed to download file: HTTP ";
  fetch.cancel = transport.cancel;
  fetch.cancelled_error = transport.cancelled_error;
  fetch.client = transport.client;
  fetch.stall_timeout = transport.stall_timeout;
  // Leaving before the rename keeps an incomplete download from appearing under the final name.
  if (auto fetched = model::fetch_resumable(fetch); !fetched) return fetched;
  fs::rename(temp, destination, ec);
  if (ec) return fail(model::fs_error(destination, ec));
  return {};
}

Result<fs::path> download_uzu_model(const UzuModel& entry, const fs::path& models_dir, const ModelProgress& progress,
                                    const Transport& transport) {
  const fs::path folder = models_dir / entry.name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(model::fs_error(folder, ec));
  logger()->info("Downloading {} files for model: {}", entry.files.size(), entry.name);
  for (const auto& file : entry.files) {
    const fs::path name(file.name);
    Result<> fetched;
    // Joining an absolute path with / would discard folder altogether, so the name is tested
    // before it is joined.
    if (!model::is_contained_relative_path(name)) {
      fetched = fail("the file name leaves the model folder");
    } else {
      const fs::path destination = folder / name;
      // Presence alone counts; neither size nor content is compared. This relies on
      // download_uzu_file giving a file this name only after a complete fetch.
      if (fs::exists(fs::symlink_status(destination, ec))) {
        logger()->info("File already exists: {}", file.name);
        continue;
      }
      logger()->info("Downloading: {} from {}", file.name, file.url);
      FileProgress per_file;
      // The lambda borrows file and progress by reference, which holds because the download ends
      // within this pass of the loop. Without a progress function, per_file stays empty.
      if (progress)
        per_file = [&](std::uint64_t stored, std::uint64_t expected) { progress(file.name, stored, expected); };
      fetched = download_uzu_file(file.url, destination, per_file, transport);
    }
    // The first failure ends the model's download. Files finished before it stay in place, so
    // another call takes up at the one that failed.
    if (!fetched) {
      logger()->warn("Failed to download file: {}: {}", file.name, fetched.error().message);
      return fail("Failed to download file: {}", file.name);
    }
  }
  logger()->info("Successfully downloaded all files for model: {}", entry.name);
  return folder;
}

}  // namespace corvale::uzu_models
