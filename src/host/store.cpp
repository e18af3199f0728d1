#include "host/store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/ipc.h"
#include "host/runtime.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::host {
namespace {

auto logger() { return log::get("corvale_app_lib::store"); }

nlohmann::json read_map(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

Store::Store(std::filesystem::path path, boost::asio::io_context& io, std::chrono::milliseconds delay,
             OnChange on_change)
    : path_(std::move(path)), io_(io), delay_(delay), on_change_(std::move(on_change)), data_(read_map(path_)) {}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(std::string_view key) const {
  std::lock_guard l(mu_);
  return data_.contains(key);
}

void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard l(mu_);
    data_[key] = value;
    ++generation_;
  }
  changed(key, value);
}

bool Store::remove(std::string_view key) {
  {
    std::lock_guard l(mu_);
    if (data_.erase(std::string(key)) == 0) return false;
    ++generation_;
  }
  changed(std::string(key), std::nullopt);
  return true;
}

void Store::clear() {
  std::vector<std::string> removed;
  {
    std::lock_guard l(mu_);
    for (const auto& [k, v] : data_.items()) removed.push_back(k);
    if (removed.empty()) return;
    data_ = nlohmann::json::object();
    ++generation_;
  }
  for (const auto& k : removed) changed(k, std::nullopt);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

nlohmann::json Store::entries() const {
  std::lock_guard l(mu_);
  return data_;
}

size_t Store::length() const {
  std::lock_guard l(mu_);
  return data_.size();
}

void Store::reload() {
  auto fresh = read_map(path_);
  std::lock_guard l(mu_);
  data_ = std::move(fresh);
  saved_generation_ = ++generation_;
}

Result<> Store::save() {
  std::lock_guard writer(save_mu_);
  std::string text;
  uint64_t generation;
  {
    std::lock_guard l(mu_);
    // Strings that are not UTF-8 are written with replacement characters rather than lost whole.
    text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    generation = generation_;
  }
  auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (auto r = util::create_private_dir(dir); !r) return r;
  }
  if (auto r = util::write_file_atomic(path_, text, 0600); !r) return r;
  std::lock_guard l(mu_);
  saved_generation_ = std::max(saved_generation_, generation);
  return {};
}

void Store::changed(const std::string& key, const std::optional<nlohmann::json>& value) {
  schedule_save();
  if (on_change_) on_change_(*this, key, value);
}

void Store::schedule_save() {
  uint64_t generation;
  {
    std::lock_guard l(mu_);
    generation = generation_;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay_);
  timer->async_wait([timer, weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      if (self->generation_ != generation) return;  // a later change restarted the delay
    }
    if (auto r = self->save(); !r) logger()->warn("Auto-save of a store failed: {}", r.error().message);
  });
}

// ---------------------------------------------------------------- plugin

Result<Plugin::Outcome> StorePlugin::setup(App& app) {
  app_ = &app;
  // The plugin lives as long as the app; the registry only points at it.
  app.manage(std::shared_ptr<StorePlugin>(this, [](StorePlugin*) {}));
  return Outcome::Continue;
}

Result<std::shared_ptr<Store>> StorePlugin::open(std::string_view name) {
  if (!app_) return fail("The store plugin is not set up");
  std::filesystem::path rel(name);
  if (name.empty() || rel.is_absolute()) return fail("Invalid store path {}", name);
  for (const auto& part : rel)
    if (part == "..") return fail("Invalid store path {}", name);
  auto dir = app_->data_dir();
  if (!dir) return fail(dir.error().message);
  auto path = (*dir / rel).lexically_normal();
  std::lock_guard l(mu_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  App* app = app_;
  auto store = std::make_shared<Store>(
      path, app_->runtime().io(), delay_,
      [app](const Store& s, const std::string& key, const std::optional<nlohmann::json>& value) {
        (void)app->emit("store://change", {{"path", s.path().string()},
                                           {"key", key},
                                           {"value", value.value_or(nullptr)},
                                           {"exists", value.has_value()}});
      });
  stores_.emplace(path, store);
  return store;
}

void StorePlugin::save_all() {
  std::vector<std::shared_ptr<Store>> all;
  {
    std::lock_guard l(mu_);
    for (const auto& [p, s] : stores_) all.push_back(s);
  }
  for (const auto& s : all) {
    if (auto r = s->save(); !r) logger()->error("Saving a store at exit failed: {}", r.error().message);
  }
}

void StorePlugin::on_exit(App&) { save_all(); }

void StorePlugin::register_commands(CommandTable& table) {
  using ipc::Arg;
  auto with = [this](const std::string& path, auto fn) -> Result<json> {
    auto store = open(path);
    if (!store) return std::unexpected(store.error());
    return fn(**store);
  };
  // A page opens a file before it reads it; the answer is a resource id for the open file. The
  // page's options (autoSave) concern only its own writes: the instance is the shared one.
  table.task(
      "plugin:store|load",
      [with, this](std::string path, std::optional<json>) {
        return with(path, [&](Store&) -> Result<json> { return next_rid_.fetch_add(1); });
      },
      Arg<std::string>{"path"}, ipc::Opt<json>{"options"});
  table.task(
      "plugin:store|get",
      [with](std::string path, std::string key) {
        return with(path, [&](Store& s) -> Result<json> { return s.get(key).value_or(nullptr); });
      },
      Arg<std::string>{"path"}, Arg<std::string>{"key"});
  table.task(
      "plugin:store|has",
      [with](std::string path, std::string key) {
        return with(path, [&](Store& s) -> Result<json> { return s.has(key); });
      },
      Arg<std::string>{"path"}, Arg<std::string>{"key"});
  table.task(
      "plugin:store|keys",
      [with](std::string path) { return with(path, [&](Store& s) -> Result<json> { return s.keys(); }); },
      Arg<std::string>{"path"});
  table.task(
      "plugin:store|entries",
      [with](std::string path) { return with(path, [&](Store& s) -> Result<json> { return s.entries(); }); },
      Arg<std::string>{"path"});
  table.task(
      "plugin:store|length",
      [with](std::string path) { return with(path, [&](Store& s) -> Result<json> { return s.length(); }); },
      Arg<std::string>{"path"});
  table.task(
      "plugin:store|set",
      [with](std::string path, std::string key, json value) {
        return with(path, [&](Store& s) -> Result<json> {
          s.set(key, std::move(value));
          return nullptr;
        });
      },
      Arg<std::string>{"path"}, Arg<std::string>{"key"}, Arg<json>{"value"});
  table.task(
      "plugin:store|delete",
      [with](std::string path, std::string key) {
        return with(path, [&](Store& s) -> Result<json> { return s.remove(key); });
      },
      Arg<std::string>{"path"}, Arg<std::string>{"key"});
  table.task(
      "plugin:store|save",
      [with](std::string path) {
        return with(path, [&](Store& s) -> Result<json> {
          if (auto r = s.save(); !r) return std::unexpected(r.error());
          return nullptr;
        });
      },
      Arg<std::string>{"path"});
}

Result<std::shared_ptr<Store>> open_store(App& app, std::string_view name) {
  auto plugin = app.try_state<StorePlugin>();
  if (!plugin) return fail("The key-value store plugin is not installed");
  return plugin->open(name);
}

}  // namespace corvale::host
