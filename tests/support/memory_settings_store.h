#pragma once
// An in-memory stand-in for the key-value store plugin, for tests of the settings and of the
// code that reads them. It can be told to fail as a store that cannot be opened does.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace corvale::testing {

class MemorySettingsStore : public settings::SettingsStore {
 public:
  explicit MemorySettingsStore(std::filesystem::path file = "settings_store.json") : file_(std::move(file)) {}

  Result<std::optional<nlohmann::json>> get(std::string_view key) override {
    std::lock_guard l(mu_);
    if (open_error_) return fail(*open_error_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(it->second);
  }

  Result<> set(std::string_view key, nlohmann::json value) override {
    std::lock_guard l(mu_);
    if (open_error_) return fail(*open_error_);
    values_[std::string(key)] = std::move(value);
    ++writes_;
    return {};
  }

  std::filesystem::path file_path() const override { return file_; }

  // Test controls: put a raw value in place, inspect the map, count writes, fail every open.
  void put(const std::string& key, nlohmann::json value) {
    std::lock_guard l(mu_);
    values_[key] = std::move(value);
  }
  std::optional<nlohmann::json> raw(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  int writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  void fail_with(std::string error) {
    std::lock_guard l(mu_);
    open_error_ = std::move(error);
  }
  // The file as the plugin writes it: one object, two-space indentation.
  std::string file_text() const {
    std::lock_guard l(mu_);
    nlohmann::json doc(values_);
    return doc.dump(2);
  }

 private:
  mutable std::mutex mu_;
  std::filesystem::path file_;
  std::map<std::string, nlohmann::json> values_;
  std::optional<std::string> open_error_;
  int writes_ = 0;
};

}  // namespace corvale::testing
