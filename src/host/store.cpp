/*
 * Keeps JSON maps in files of the data folder and shares one in-memory instance per path between
 * pages and host code. StorePlugin::open checks the name, then finds or builds the Store, whose
 * constructor reads the file and first sets unreadable bytes aside. Writes change the map under
 * mu_ and raise a generation number, then schedule a delayed save and report the change once the
 * lock is released. Timers and saves use that number to tell which state they speak for. setup
 * must run before open, and on_exit saves every open store without waiting for its timer.
 */
#include "host/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/chrono.h>

#include "host/ipc.h"
#include "host/runtime.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::host {
namespace {

auto logger() { return log::get("corvale::host::store"); }

// Store values nested deeper than this are saved on one line: indentation grows with depth.
constexpr size_t kPrettyDepth = 32;

// The stamp counts whole seconds, so a second file set aside within the same second needs a
// number: "notes.unreadable-STAMP.json" is followed by "notes.unreadable-STAMP-2.json". The
// ".unreadable-" part is what valid_store_name looks for to refuse such names.
std::filesystem::path dated_name(const std::filesystem::path& path) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(t));
  std::error_code ec;
  for (int n = 1;; ++n) {
    std::string suffix = n == 1 ? "" : fmt::format("-{}", n);
    auto target = path.parent_path() / fmt::format("{}.unreadable-{}{}.json", path.stem().string(), stamp, suffix);
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) return target;
  }
}

// Keeps the bytes of a store file that cannot be read as a map beside it, under a dated name,
// before anything can replace them: a copy when they could be read, else the file itself moved
// aside (which needs neither reading it nor room on the disk). False when neither worked.
bool keep_unreadable(const std::filesystem::path& path, const std::optional<std::string>& text, std::string_view why) {
  auto target = dated_name(path);
  std::string copy_error = "it could not be read";
  // A copy leaves the original in place, to be replaced by the next save. It is the first choice
  // because the bytes are already in memory.
  if (text) {
    auto copied = util::write_file_atomic(target, *text, 0600);
    if (copied) {
      logger()->warn("The store file {} is unreadable ({}); kept a copy in {}", path.string(), why, target.string());
      return true;
    }
    copy_error = copied.error().message;
  }
  // The target is in the same folder, so the rename moves no data. Afterwards the store's own path
  // is missing, and a later read starts from an empty map.
  if (::rename(path.c_str(), target.c_str()) == 0) {
    logger()->warn("The store file {} is unreadable ({}) and could not be copied ({}); moved it to {}", path.string(),
                   why, copy_error, target.string());
    return true;
  }
  logger()->error(
      "The store file {} is unreadable ({}) and could neither be copied ({}) nor moved aside ({}); it will not be "
      "written over",
      path.string(), why, copy_error, std::strerror(errno));
  return false;
}

// The map in the file; an empty one, and kept false, when the file is unreadable and its bytes
// could not be kept elsewhere.
nlohmann::json read_map(const std::filesystem::path& path, bool& kept) {
  kept = true;
  std::error_code ec;
  // The link itself is asked about, not its target: a dangling link counts as present and goes on
  // to the read, instead of passing for a store that was never saved. A missing file leaves kept
  // true, since there is nothing to lose.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return nlohmann::json::object();
  auto text = util::read_file(path);
  if (!text) {
    kept = keep_unreadable(path, std::nullopt, text.error().message);
    return nlohmann::json::object();
  }
  auto parsed = parse_store_text(*text);
  if (parsed) return std::move(*parsed);
  kept = keep_unreadable(path, *text, parsed.error().message);
  return nlohmann::json::object();
}

}  // namespace

// The depth is checked on the raw text, before the parser builds anything from it. The parser is
// told not to throw, so bad input comes back as a discarded value: "" gives "not JSON", while "[]"
// parses and gives "not a map".
Result<nlohmann::json> parse_store_text(std::string_view text) {
  if (ipc::nesting_depth(text) > ipc::kMaxNesting) return fail("nested too deeply");
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail("not JSON");
  if (!parsed.is_object()) return fail("not a map");
  return parsed;
}

Store::Store(std::filesystem::path path, Runtime& runtime, std::chrono::milliseconds delay, OnChange on_change)
    : path_(std::move(path)), runtime_(runtime), delay_(delay), on_change_(std::move(on_change)) {
  bool kept = true;
  data_ = read_map(path_, kept);
  unkept_ = !kept;
}

// Hands out a copy, so the caller holds nothing that a later write could change. A key stored with
// null gives an optional holding null, unlike the empty optional for an absent key.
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

// The generation rises even when the new value equals the old one. The inner block ends before
// changed runs, because schedule_save locks mu_ again and the callback may read the store.
void Store::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard l(mu_);
    data_[key] = value;
    ++generation_;
  }
  changed(key, value);
}

// Removing an absent key raises no generation, schedules no save and reports nothing.
bool Store::remove(std::string_view key) {
  {
    std::lock_guard l(mu_);
    if (data_.erase(std::string(key)) == 0) return false;
    ++generation_;
  }
  changed(std::string(key), std::nullopt);
  return true;
}

// The keys are collected before the map is replaced, because each one is reported afterwards. The
// whole clear is a single generation step, and an empty store is left untouched.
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

uint64_t Store::generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

// The file is read before mu_ is taken, so readers do not wait for the disk. Raising the
// generation makes timers started earlier drop their save, and the new number counts as saved
// because the map came from the file. The change callback is not called.
void Store::reload() {
  bool kept = true;
  auto fresh = read_map(path_, kept);
  std::lock_guard l(mu_);
  data_ = std::move(fresh);
  unkept_ = !kept;
  saved_generation_ = ++generation_;
}

// save_mu_ is held to the end and taken before mu_, so two saves cannot finish in the wrong order
// and leave older text in the file. mu_ is held only while the text is made, which lets reads and
// writes go on during the disk work.
Result<> Store::save() {
  std::lock_guard writer(save_mu_);
  std::string text;
  uint64_t generation;
  {
    std::lock_guard l(mu_);
    if (unkept_)
      return fail("The store file {} is unreadable and kept nowhere else; it is not written over", path_.string());
    // Strings that are not UTF-8 are written with replacement characters rather than lost whole.
    text = data_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The depth is measured on the compact text: 32 is still indented, 33 stays on one line.
    if (ipc::nesting_depth(text, kPrettyDepth) <= kPrettyDepth)
      text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Taken under the same lock as the text, so the number describes exactly what is written.
    generation = generation_;
  }
  auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (auto r = util::create_private_dir(dir); !r) return r;
  }
  if (auto r = util::write_file_atomic(path_, text, 0600); !r) return r;
  std::lock_guard l(mu_);
  // A set during the write may have moved the store from generation 7 to 8; only 7 is recorded, so
  // the newer change still counts as unsaved. The maximum keeps a higher number that a reload
  // recorded meanwhile.
  saved_generation_ = std::max(saved_generation_, generation);
  return {};
}

void Store::changed(const std::string& key, const std::optional<nlohmann::json>& value) {
  schedule_save();
  if (on_change_) on_change_(*this, key, value);
}

// Each change starts its own timer, and older ones are outdated rather than cancelled. With
// changes 5 and 6 inside one delay, timer 5 finds generation 6 and stops, and timer 6 saves both.
// The Store must be owned by a shared_ptr, or the weak pointer is empty and no auto-save happens.
void Store::schedule_save() {
  uint64_t generation;
  {
    std::lock_guard l(mu_);
    generation = generation_;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io(), delay_);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  // It holds the store only weakly, so a pending save does not keep it alive.
  timer->async_wait([timer, weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      if (self->generation_ != generation) return;  // a later change restarted the delay
    }
    // Once the pool has finished (at exit) this never runs: the exit saves every store itself.
    self->runtime_.spawn_blocking([weak] {
      if (auto self = weak.lock())
        if (auto r = self->save(); !r) logger()->warn("Auto-save of a store failed: {}", r.error().message);
    });
  });
}

// ---------------------------------------------------------------- plugin

Result<Plugin::Outcome> StorePlugin::setup(App& app) {
  app_ = &app;
  // Notes, keys and settings live in the data folder: no other user may list or enter it, even
  // when an older version made it open.
  if (auto dir = app.data_dir(); dir) {
    if (auto r = util::create_private_dir(*dir); !r)
      logger()->warn("The data folder is not private: {}", r.error().message);
  }
  // The plugin lives as long as the app; the registry only points at it.
  app.manage(std::shared_ptr<StorePlugin>(this, [](StorePlugin*) {}));
  return Outcome::Continue;
}

static bool valid_store_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
  // The explicit length 3 keeps the NUL in the set of refused characters. Without separators a
  // name cannot leave the data folder: "a.json" passes, "../a.json" does not.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // The dated copies of unreadable files are kept for people, not for pages to overwrite.
  return name.find(".unreadable-") == std::string_view::npos;
}

Result<std::shared_ptr<Store>> StorePlugin::open(std::string_view name) {
  if (!app_) return fail("The store plugin is not set up");
  if (!valid_store_name(name)) {
    std::string shown;
    for (char c : name) c == '\0' ? shown += "\\0" : shown += c;
    return fail("Invalid store path {}", shown);
  }
  auto dir = app_->data_dir();
  if (!dir) return fail(dir.error().message);
  auto path = *dir / std::string(name);
  // Held from the lookup to the insertion, so two callers opening one name at once get the same
  // Store and not two that overwrite each other's file.
  std::lock_guard l(mu_);
  if (auto it = stores_.find(path); it != stores_.end()) return it->second;
  App* app = app_;
  auto store = std::make_shared<Store>(
      path, app_->runtime(), delay_,
      [app](const Store& s, const std::string& key, const std::optional<nlohmann::json>& value) {
        // Removal and a stored null both send a null value; "exists" tells them apart.
        app->emit_best_effort("store://change", {{"path", s.path().string()},
                                                 {"key", key},
                                                 {"value", value.value_or(nullptr)},
                                                 {"exists", value.has_value()}});
      });
  stores_.emplace(path, store);
  return store;
}

// The list is copied first, so the plugin's lock is not held during the disk writes. A store that
// fails to save is logged and the others are still saved.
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
  // Every command goes through open, so the name is checked each time and a store is loaded on
  // first use even without a "load" call.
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
        // Each call gets a new number, even for a file already open; the other commands here find
        // the store by path, not by this number.
        return with(path, [&](Store&) -> Result<json> { return next_rid_.fetch_add(1); });
      },
      Arg<std::string>{"path"}, ipc::Opt<json>{"options"});
  table.task(
      "plugin:store|get",
      [with](std::string path, std::string key) {
        // An absent key and a stored null both answer null; "has" distinguishes them.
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
