#pragma once
// The key-value store plugin: named JSON files in the application-data folder, each one map of
// keys to JSON values held in memory, one shared instance per file, guarded by its own lock.
// A change is saved about 100 ms later (each further change restarts the delay), written to a
// temporary file and renamed over the old one; every open store is saved again at exit. An
// absent file opens as an empty store; one that cannot be read as a map (cut short, garbage,
// empty, not an object, nested deeper than 256 levels, or not readable at all) opens empty after
// its bytes are kept as "<stem>.unreadable-<UTC stamp>.json" beside it (copied, or the file itself
// moved there when the copy fails), and the log says where. When neither works the store still
// opens empty, but every save fails with "The store file <path> is unreadable and kept nowhere
// else; it is not written over".
//
// Owner: the StorePlugin, which lives as long as the app, opens each file once and keeps its
// Store for as long as it lives; callers share it. A delayed save holds only a weak handle. At exit
// on_exit saves every open store; a delayed save due after the blocking pool has finished never
// runs.
//
// Threads: readers and writers on any thread (the store commands on the task pool, the settings
// everywhere). The delay runs on the runtime's io thread, the delayed save on its blocking pool.
// OnChange runs on the writing thread after the store's lock is released, before set, remove or
// clear returns (clear: once per removed key), so two threads' changes of one key may be
// announced in the opposite order to the one they were applied in. reload() announces nothing.
//
// Locks: a store's lock guards its map and generations and is held only for work in memory. Its
// save lock makes one writer of the file at a time and comes first: save() takes the store's lock
// only to copy the map and writes the disk under the save lock alone. The plugin's lock guards the
// table of open stores. Callers' locks come before all of these: the settings lock is held across
// a read, edit and write of the record, so OnChange and the event sinks it reaches may run under
// it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "util/result.h"

namespace corvale::host {

class Runtime;

// A store file's text: its map, or why it is unreadable ("nested too deeply", "not JSON", "not a
// map"). The nesting is judged before the parser sees the text.
Result<nlohmann::json> parse_store_text(std::string_view text);

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Told of every change: the key, and its new value (none when removed).
  using OnChange = std::function<void(const Store&, const std::string& key, const std::optional<nlohmann::json>&)>;

  // Reads the file now. The delay runs on the runtime's io thread and the delayed save on its
  // blocking pool: the write waits for the disk, which the io thread shared by every connection
  // must not.
  Store(std::filesystem::path path, Runtime& runtime, std::chrono::milliseconds delay, OnChange on_change);

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string key, nlohmann::json value);
  bool remove(std::string_view key);  // false when there was no such key
  void clear();
  std::vector<std::string> keys() const;
  nlohmann::json entries() const;  // the whole map as one object
  size_t length() const;
  // Counts the changes (a reload too): a reader that keeps something made from a value can tell
  // that it is still current.
  uint64_t generation() const;
  // Rereads the file, dropping changes that were not saved yet (and any made while it reads).
  void reload();

  // Writes the map now through a temporary file: pretty-printed with a two-space indent, or on
  // one line when a value is nested deeper than 32 levels. Blocks for the disk, and for a save of
  // the same store in progress.
  Result<> save();

 private:
  void changed(const std::string& key, const std::optional<nlohmann::json>& value);
  void schedule_save();

  std::filesystem::path path_;
  Runtime& runtime_;
  std::chrono::milliseconds delay_;
  OnChange on_change_;

  mutable std::mutex mu_;
  nlohmann::json data_ = nlohmann::json::object();
  uint64_t generation_ = 0;  // a delayed save runs only when no change followed it
  uint64_t saved_generation_ = 0;
  bool unkept_ = false;  // the unreadable file on disk is its bytes' only copy
  std::mutex save_mu_;   // one writer of the file at a time
};

class StorePlugin : public Plugin {
 public:
  explicit StorePlugin(std::chrono::milliseconds delay = std::chrono::milliseconds(100)) : delay_(delay) {}

  std::string_view name() const override { return "store"; }
  Result<Outcome> setup(App& app) override;
  void register_commands(CommandTable& table) override;
  void on_exit(App& app) override;

  // Opens (or finds the open instance of) a store file in the data folder. Only flat names ending
  // in ".json", without "/", "\\" or NUL and not a dated copy, are taken: "Invalid store path {}".
  // The first open of a file reads it under the plugin's lock, so other opens wait for that read.
  Result<std::shared_ptr<Store>> open(std::string_view name);
  void save_all();

 private:
  App* app_ = nullptr;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  std::atomic<uint64_t> next_rid_{1};
};

// The store of that name through the app's store plugin; "store://change" goes to every window.
Result<std::shared_ptr<Store>> open_store(App& app, std::string_view name);

}  // namespace corvale::host
