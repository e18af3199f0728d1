#pragma once
// A settings record written where a started program reads it: `<data>/settings_store.json`,
// private to the user, in the store's own shape.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "util/fs.h"

namespace corvale::testing {

inline bool write_settings_file(const std::filesystem::path& data_dir, const settings::AppSettings& record) {
  const nlohmann::json store{{"settings", settings::to_store_json(record)}};
  return static_cast<bool>(util::write_file_atomic(data_dir / "settings_store.json", store.dump(), 0600));
}

}  // namespace corvale::testing
