#include "settings/settings_store.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/store.h"
#include "settings/settings_reply.h"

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
  explicit AppSettingsStore(std::shared_ptr<host::Store> s)
      : host(s), store(std::make_shared<HostSettingsStore>(std::move(s))) {}
  std::shared_ptr<host::Store> host;
  std::shared_ptr<SettingsStore> store;
  // The record as last read and the store's generation then: it is read far more often (by every
  // page and many commands) than it changes, and reading it converts the whole stored JSON.
  std::mutex mu;
  std::optional<uint64_t> generation;
  AppSettings record;
  std::vector<uint8_t> reply_text;  // reply_text_of(record): what get_settings answers
  // What this start's repair of the stored record said, until the main window takes it (under mu).
  std::optional<std::string> repair_notice;
};

Result<std::shared_ptr<AppSettingsStore>> holder(host::App& app) {
  if (auto held = app.try_state<AppSettingsStore>()) return held;
  auto opened = host::open_store(app, kStoreFileName);
  if (!opened) return std::unexpected(opened.error());
  app.manage(std::make_shared<AppSettingsStore>(*opened));  // a racing first use keeps the first holder
  return app.try_state<AppSettingsStore>();
}

}  // namespace

void keep_repair_notice(host::App& app, std::string text) {
  auto held = holder(app);
  if (!held) return;
  std::lock_guard lock((*held)->mu);
  (*held)->repair_notice = std::move(text);
}

std::optional<std::string> take_repair_notice(host::App& app) {
  auto held = app.try_state<AppSettingsStore>();
  if (!held) return std::nullopt;
  std::lock_guard lock(held->mu);
  return std::exchange(held->repair_notice, std::nullopt);
}

Result<std::shared_ptr<SettingsStore>> app_store(host::App& app) {
  auto held = holder(app);
  if (!held) return std::unexpected(held.error());
  return (*held)->store;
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

namespace {

std::vector<uint8_t> reply_text_of(const AppSettings& record) {
  const std::string text =
      to_reply_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

// The record and its reply text as stored now, read again only after a change.
template <class Fn>
auto with_current(host::App& app, Fn fn) -> decltype(fn(std::declval<AppSettingsStore&>())) {
  auto held = holder(app);
  if (!held) {
    AppSettingsStore defaults(nullptr);
    defaults.record = get_default_settings();
    defaults.reply_text = reply_text_of(defaults.record);
    return fn(defaults);
  }
  auto& h = **held;
  // Taken before the read: a change in between leaves a record that the next reader reads again.
  const uint64_t generation = h.host->generation();
  {
    std::lock_guard l(h.mu);
    if (h.generation == generation) return fn(h);
  }
  AppSettings record = get_settings(*h.store);
  auto reply_text = reply_text_of(record);
  std::lock_guard l(h.mu);
  h.generation = generation;
  h.record = std::move(record);
  h.reply_text = std::move(reply_text);
  return fn(h);
}

}  // namespace

AppSettings get_settings(host::App& app) {
  return with_current(app, [](AppSettingsStore& h) { return h.record; });
}

nlohmann::ordered_json get_settings_reply(host::App& app) {
  return to_reply_json(get_settings(app));
}

std::vector<uint8_t> get_settings_reply_text(host::App& app) {
  return with_current(app, [](AppSettingsStore& h) { return h.reply_text; });
}

}  // namespace corvale::settings
