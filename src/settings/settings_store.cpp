#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/store.h"

namespace corvale::settings {
namespace {

class HostSettingsStore final : public SettingsStore {
 public:
  explicit HostSettingsStore(std::shared_ptr<host::Store> store) : store_(std::move(store)) {}
  Result<std::optional<nlohmann::json>> get(std::string_view key) override { return store_->get(key); }
  Result<> set(std::string_view key, nlohmann::json value) override {
    store_->set(std::string(key), std::move(value));
    return {};
  }
  std::filesystem::path file_path() const override { return store_->path(); }

 private:
  std::shared_ptr<host::Store> store_;
};

// Managed state so every reader of one app shares one adapter.
struct AppSettingsStore {
  std::shared_ptr<SettingsStore> store;
};

}  // namespace

Result<std::shared_ptr<SettingsStore>> app_store(host::App& app) {
  if (auto held = app.try_state<AppSettingsStore>()) return held->store;
  auto opened = host::open_store(app, kStoreFileName);
  if (!opened) return std::unexpected(opened.error());
  auto holder = std::make_shared<AppSettingsStore>(AppSettingsStore{std::make_shared<HostSettingsStore>(*opened)});
  app.manage(holder);  // a racing first use keeps the first holder
  return app.try_state<AppSettingsStore>()->store;
}

Result<> edit_settings(host::App& app, const std::function<void(AppSettings&)>& edit) {
  auto store = app_store(app);
  if (!store) return std::unexpected(store.error());
  auto written = update_settings(**store, [&](AppSettings& s) -> Result<> {
    edit(s);
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

AppSettings get_settings(host::App& app) {
  auto store = app_store(app);
  if (!store) return get_default_settings();
  return get_settings(**store);
}

}  // namespace corvale::settings
