/*
 * Keeps one password config file per user and runs the commands that set, check, change and reset
 * the offline password. Each command starts with `begin`, which finds the signed-in user and holds
 * that user's command lock to the end, so reading the file, deciding and writing it back cannot
 * interleave with another command of the same user. The file holds the verifier, while the
 * OfflinePasswordManager holds the unlocked state, so commands that alter both write the file
 * first and the session last. Changing the password also reseals the user's notes, and that step
 * and the file write must succeed or fail together.
 */
#include "commands/offline_password.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commands/guards.h"
#include "host/app.h"
#include "host/ipc.h"
#include "identity/legacy_cleanup.h"
#include "identity/user_session.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::commands::offline_password {
namespace {

namespace fs = std::filesystem;

auto logger() { return log::get("corvale::commands::offline_password"); }
using nlohmann::ordered_json;

struct ParseFault {
  std::string message;
};

// Refuses a repeated key in the top-level object and in the "config" object; nlohmann would
// otherwise keep the last one silently.
struct DuplicateKeyCheck {
  // One open JSON object. `keys` is filled only when `checked` is set, while `last_key` is kept
  // for every object, because it tells which member a nested object belongs to.
  struct Frame {
    bool checked;
    std::set<std::string> keys;
    std::string last_key;
  };
  // The innermost open object is at the back; empty means the next object is the top-level one.
  std::vector<Frame> frames;
  std::vector<bool> arrays;  // nesting that is not an object
  // Holds the first repeated key found; later ones do not replace it. Empty means none was found.
  std::string fault;

  // Called by the parser for each event. In {"config": {"a": 1, "a": 2}} the outer object is
  // checked, `last_key` becomes "config", the inner object is therefore checked too, and the
  // second "a" fails to insert and sets `fault`.
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: {
        // Objects deeper than "config", or under another top-level key, get an unchecked frame: it
        // is still pushed so that each object_end pops its own frame.
        bool checked =
            frames.empty() ? true : frames.size() == 1 && frames.back().checked && frames.back().last_key == "config";
        frames.push_back({checked, {}, {}});
        break;
      }
      case E::object_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case E::key: {
        auto& f = frames.back();
        f.last_key = parsed.get<std::string>();
        if (f.checked && !f.keys.insert(f.last_key).second && fault.empty())
          fault = fmt::format("duplicate field `{}`", f.last_key);
        break;
      }
      default: break;
    }
    // False would make the parser drop the value; the fault is reported after the parse instead.
    return true;
  }
};

// Turns the "config" object into the struct, or names the first thing wrong with it. All three
// fields are checked for presence before the type of any is looked at, and unknown keys are
// ignored.
Result<OfflinePasswordConfig> read_config(const nlohmann::json& c) {
  if (!c.is_object()) return fail("invalid type: {}, expected struct OfflinePasswordConfig", c.type_name());
  for (const char* key : {"password_hash", "password_salt", "created_at"})
    if (!c.contains(key)) return fail("missing field `{}`", key);
  OfflinePasswordConfig out;
  const auto& hash = c.at("password_hash");
  if (!hash.is_string()) return fail("invalid type: {}, expected a string", hash.type_name());
  out.password_hash = hash.get<std::string>();
  const auto& salt = c.at("password_salt");
  if (!salt.is_array()) return fail("invalid type: {}, expected a sequence", salt.type_name());
  for (const auto& b : salt) {
    // Each salt element must be a whole number from 0 to 255: 255 passes, while 256, -1 and 1.5
    // are refused. Without the range test the cast below would silently wrap 256 to 0.
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255 ||
        (b.is_number_unsigned() && b.get<uint64_t>() > 255))
      return fail("invalid value: {}, expected u8", b.dump());
    out.password_salt.push_back(static_cast<uint8_t>(b.get<int64_t>()));
  }
  const auto& created = c.at("created_at");
  // The parser stores non-negative integers as unsigned, so 9223372036854775808, one above the
  // int64_t maximum, would turn negative in the conversion below if it were not refused here.
  if (!created.is_number_integer() ||
      (created.is_number_unsigned() && created.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
    return fail("invalid type: {}, expected i64", created.dump());
  out.created_at = created.get<int64_t>();
  return out;
}

// Serialises the offline-password commands of one user for the whole command.
struct UserCommand {
  std::string user_id;
  // Held as long as the struct lives, so a command must keep its UserCommand until its last step.
  std::unique_lock<std::mutex> lock;
};

// First step of each command. With nobody signed in it fails before any lock is taken. The user id
// is read once here, and the command uses this copy throughout, even if the session changes
// meanwhile.
Result<UserCommand> begin(OfflinePasswordManager& passwords, const SignedInUser& session) {
  auto user = guards::signed_in_user_id(session);
  if (!user) return std::unexpected(user.error());
  auto lock = passwords.lock_user_commands(*user);
  return UserCommand{std::move(*user), std::move(lock)};
}

}  // namespace

// Not a pure lookup: it creates the data folder and the user's folder below it when they are
// absent, so even a status query leaves the folder behind. The file itself is not created.
Result<fs::path> get_password_config_path(const fs::path& app_data_dir, std::string_view user_id) {
  // Asked only for its error: a user id that `user_dir` refuses stops here, before a folder is
  // created from it.
  auto dir = legacy_cleanup::user_dir(app_data_dir, user_id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = util::create_private_dir(app_data_dir); !r)
    return fail("Failed to create user dir: {}", r.error().message);
  auto made = util::create_private_dir_below(app_data_dir, fs::path("users") / std::string(user_id));
  if (!made) return fail("Failed to create user dir: {}", made.error().message);
  return *made / std::string(kConfigFileName);
}

// Without a password the text holds "config": null; with one, the hash, the salt as an array of
// numbers and the creation time, in that order, since ordered_json keeps insertion order.
Result<std::string> serialize_password_config(const PasswordConfigStorage& storage) {
  try {
    ordered_json j;
    if (!storage.config) {
      j["config"] = nullptr;
    } else {
      ordered_json c;
      c["password_hash"] = storage.config->password_hash;
      c["password_salt"] = ordered_json::array();
      for (uint8_t b : storage.config->password_salt) c["password_salt"].push_back(b);
      c["created_at"] = storage.config->created_at;
      j["config"] = std::move(c);
    }
    // `dump` throws when a string is not valid UTF-8; the handler below turns that into an
    // ordinary error result.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail("{}", e.what());
  }
}

// Inverse of serialize_password_config. Text that is not JSON is reported before a repeated key,
// and a repeated key before a wrong type.
Result<PasswordConfigStorage> parse_password_config(std::string_view text) {
  DuplicateKeyCheck dup;
  nlohmann::json j;
  try {
    // The parser takes its callback by value. Without std::ref a copy would collect the fault and
    // `dup` would stay empty.
    j = nlohmann::json::parse(text.begin(), text.end(), std::ref(dup));
  } catch (const nlohmann::json::parse_error& e) {
    return fail("{}", e.what());
  }
  if (!dup.fault.empty()) return fail(dup.fault);
  if (!j.is_object()) return fail("invalid type: {}, expected struct PasswordConfigStorage", j.type_name());
  PasswordConfigStorage out;
  auto it = j.find("config");
  // A missing "config" and a null one both mean that no password is set.
  if (it == j.end() || it->is_null()) return out;
  auto config = read_config(*it);
  if (!config) return std::unexpected(config.error());
  out.config = std::move(*config);
  return out;
}

// An absent file is the normal state before the first setup and gives an empty storage. Any other
// trouble is an error, so that an unreadable or damaged file is not mistaken for "no password
// set".
Result<PasswordConfigStorage> load_password_config(const fs::path& app_data_dir, std::string_view user_id) {
  auto path = get_password_config_path(app_data_dir, user_id);
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // lstat does not follow links, so a link to a missing target counts as present and then fails to
  // open, rather than passing for an absent file. Other lstat errors also go on to the open below,
  // which reports them.
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return PasswordConfigStorage{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail("Failed to read config: {}", std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("Failed to read config: {}", std::strerror(errno));
  auto parsed = parse_password_config(ss.str());
  if (!parsed) return fail("Failed to parse config: {}", parsed.error().message);
  return parsed;
}

namespace {
// Null selects util::write_file_atomic. It is shared by the whole process, and atomic because
// saves may read it while it is being set.
std::atomic<ConfigWriter> config_writer{nullptr};
}  // namespace

void set_config_writer(ConfigWriter writer) { config_writer.store(writer); }

// Replaces the user's whole file, readable and writable by its owner only. An empty storage is
// written as a null config; the file is not removed.
Result<> save_password_config(const fs::path& app_data_dir, std::string_view user_id, PasswordConfigStorage storage) {
  auto path = get_password_config_path(app_data_dir, user_id);
  if (!path) return std::unexpected(path.error());
  auto text = serialize_password_config(storage);
  if (!text) return fail("Failed to serialize config: {}", text.error().message);
  // Loaded once, so the test and the call below use the same pointer even if another writer is set
  // in between.
  ConfigWriter write = config_writer.load();
  if (auto r = write ? write(*path, *text, 0600) : util::write_file_atomic(*path, *text, 0600); !r) {
    // The helper names the path; the cause is what follows it.
    std::string_view cause = r.error().message;
    // Keeps what follows the last ": ", so "/a/b: Permission denied" becomes "Permission denied".
    // A message without that separator is kept whole.
    if (auto colon = cause.rfind(": "); colon != std::string_view::npos) cause.remove_prefix(colon + 2);
    return fail("Failed to write config: {}", cause);
  }
  return {};
}

nlohmann::ordered_json to_json(const PasswordStatus& status) {
  return ordered_json{{"is_set", status.is_set}, {"is_unlocked", status.is_unlocked}};
}

// Reads the file and the session under one command lock, so the two flags describe the same moment
// as far as this user's commands go.
Result<PasswordStatus> get_offline_password_status(const fs::path& app_data_dir, OfflinePasswordManager& passwords,
                                                   const SignedInUser& session) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  auto storage = load_password_config(app_data_dir, cmd->user_id);
  if (!storage) return std::unexpected(storage.error());
  return PasswordStatus{storage->config.has_value(), passwords.is_unlocked(cmd->user_id)};
}

// Only for a user without a password; an existing one is reported even when the two entries also
// differ. The verifier is saved before the session is unlocked, so a failed write leaves no
// session unlocked under a password that was never stored.
Result<> setup_offline_password(const fs::path& app_data_dir, OfflinePasswordManager& passwords,
                                const SignedInUser& session, std::string_view password,
                                std::string_view password_confirm) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  auto storage = load_password_config(app_data_dir, cmd->user_id);
  if (!storage) return std::unexpected(storage.error());
  if (storage->config) return fail("Offline password already set. Use change password or reset.");
  if (password != password_confirm) return fail("Passwords do not match");
  auto config = passwords.create_password_config(password);
  if (!config) return std::unexpected(config.error());
  if (auto r = save_password_config(app_data_dir, cmd->user_id, PasswordConfigStorage{*config}); !r) return r;
  return passwords.unlock_session(cmd->user_id, password, *config);
}

// Checks the password against the stored verifier through `unlock_session`, whose error is passed
// on as it is.
Result<> unlock_offline_session(const fs::path& app_data_dir, OfflinePasswordManager& passwords,
                                const SignedInUser& session, std::string_view password) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  auto storage = load_password_config(app_data_dir, cmd->user_id);
  if (!storage) return std::unexpected(storage.error());
  if (!storage->config) return fail("No offline password set");
  return passwords.unlock_session(cmd->user_id, password, *storage->config);
}

Result<> lock_offline_session(OfflinePasswordManager& passwords, const SignedInUser& session) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  passwords.lock_session(cmd->user_id);
  return {};
}

// Checks the current password, builds a verifier for the new one, reseals the notes and saves the
// verifier in one transaction, and then moves the session over. Everything that can be refused
// without touching notes or file is refused first.
Result<> change_offline_password(const fs::path& app_data_dir, OfflinePasswordManager& passwords,
                                 LocalScribesManager& scribes, const SignedInUser& session,
                                 std::string_view current_password, std::string_view new_password,
                                 std::string_view new_password_confirm) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  auto storage = load_password_config(app_data_dir, cmd->user_id);
  if (!storage) return std::unexpected(storage.error());
  if (!storage->config) return fail("No offline password set");
  // This check goes through the session itself: on success the user is unlocked under the current
  // password, and stays so if a later step fails, for instance when the new entries do not match.
  if (!passwords.unlock_session(cmd->user_id, current_password, *storage->config))
    return fail("Current password is incorrect");
  if (new_password != new_password_confirm) return fail("New passwords do not match");
  auto config = passwords.create_password_config(new_password);
  if (!config) return std::unexpected(config.error());

  // Notes sealed under the current password move to the new one in the same transaction that
  // saves the new verifier: either both happen or neither does. No note may be sealed with the
  // current password from here until the session holds the new one.
  auto sealing = passwords.hold_sealing_exclusive(cmd->user_id);
  // Set by the callback below. After a failed reseal it tells whether the file already holds the
  // new verifier and must be put back.
  bool saved = false;
  auto resealed = scribes.reseal_for_new_password(cmd->user_id, current_password, new_password, [&]() -> Result<> {
    auto r = save_password_config(app_data_dir, cmd->user_id, PasswordConfigStorage{*config});
    saved = r.has_value();
    return r;
  });
  if (!resealed) {
    // Only a failed commit gets here with the new verifier written: put the old one back. If that
    // fails too, the notes stay under the current password while the verifier names the new one;
    // the answer stays the commit's error, and the mismatch reaches the log.
    if (saved)
      if (auto restored = save_password_config(app_data_dir, cmd->user_id, *storage); !restored)
        logger()->error("Failed to restore the offline password verifier: {}", restored.error().message);
    return resealed;
  }
  // `sealing` is a local of this function, so it is still held here, while the session changes to
  // the new password.
  return passwords.unlock_session(cmd->user_id, new_password, *config);
}

// Needs a signed-in user but no password, so it also serves someone who has forgotten it. The
// steps are not one transaction: an error stops the sequence, and what was deleted before it stays
// deleted.
Result<> reset_offline_data(const fs::path& app_data_dir, LocalScribesManager& scribes,
                            OfflinePasswordManager& passwords, const SignedInUser& session) {
  auto cmd = begin(passwords, session);
  if (!cmd) return std::unexpected(cmd.error());
  if (auto r = scribes.delete_all_for_user(cmd->user_id); !r) return r;
  if (auto r = legacy_cleanup::delete_legacy_data(app_data_dir, cmd->user_id); !r) return r;
  // Cleared only after the data is gone. If a deletion above fails, the password stays set and the
  // command can be run again.
  if (auto r = save_password_config(app_data_dir, cmd->user_id, PasswordConfigStorage{}); !r) return r;
  passwords.lock_session(cmd->user_id);
  return {};
}

namespace {

using corvale::user_session::UserSession;

// Nobody signed in is reported before a data folder that cannot be resolved, as the commands'
// own first step would.
Result<fs::path> app_data_dir(host::App& app, const SignedInUser& user) {
  // A resolved folder is returned without looking at the user; the command's own `begin` makes
  // that check.
  auto dir = app.data_dir();
  if (dir) return std::move(*dir);
  if (auto id = guards::signed_in_user_id(user); !id) return std::unexpected(id.error());
  return fail("Failed to get app data dir: {}", dir.error().message);
}

}  // namespace

// The handlers wrap the session, resolve the data folder and call the functions above. The
// descriptors after each handler supply its parameters in the same order, and the Arg names are
// the keys the front end sends.
void register_commands(host::CommandTable& t) {
  using namespace host::ipc;
  using json = nlohmann::json;
  using Passwords = std::shared_ptr<OfflinePasswordManager>;
  using Session = std::shared_ptr<UserSession>;

  t.task(
      "get_offline_password_status",
      [](host::App& app, Passwords passwords, Session session) -> Result<json> {
        guards::SessionUser user(*session);
        auto dir = app_data_dir(app, user);
        if (!dir) return std::unexpected(dir.error());
        auto status = get_offline_password_status(*dir, *passwords, user);
        if (!status) return std::unexpected(status.error());
        return json(to_json(*status));
      },
      AppRef{}, State<OfflinePasswordManager>{"offline_password_manager"}, State<UserSession>{"user_session"});

  t.task(
      "setup_offline_password",
      [](host::App& app, Passwords passwords, Session session, std::string password,
         std::string password_confirm) -> Result<> {
        guards::SessionUser user(*session);
        auto dir = app_data_dir(app, user);
        if (!dir) return std::unexpected(dir.error());
        return setup_offline_password(*dir, *passwords, user, password, password_confirm);
      },
      AppRef{}, State<OfflinePasswordManager>{"offline_password_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"password"}, Arg<std::string>{"passwordConfirm"});

  t.task(
      "unlock_offline_session",
      [](host::App& app, Passwords passwords, Session session, std::string password) -> Result<> {
        guards::SessionUser user(*session);
        auto dir = app_data_dir(app, user);
        if (!dir) return std::unexpected(dir.error());
        return unlock_offline_session(*dir, *passwords, user, password);
      },
      AppRef{}, State<OfflinePasswordManager>{"offline_password_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"password"});

  // Locking touches no file, so this handler takes no app and works even when the data folder
  // cannot be resolved.
  t.task(
      "lock_offline_session",
      [](Passwords passwords, Session session) -> Result<> {
        return lock_offline_session(*passwords, guards::SessionUser(*session));
      },
      State<OfflinePasswordManager>{"offline_password_manager"}, State<UserSession>{"user_session"});

  // Takes the notes store as well: the user's "v2" notes move to the new password.
  t.task(
      "change_offline_password",
      [](host::App& app, Passwords passwords, std::shared_ptr<LocalScribesManager> scribes, Session session,
         std::string current_password, std::string new_password, std::string new_password_confirm) -> Result<> {
        guards::SessionUser user(*session);
        auto dir = app_data_dir(app, user);
        if (!dir) return std::unexpected(dir.error());
        return change_offline_password(*dir, *passwords, *scribes, user, current_password, new_password,
                                       new_password_confirm);
      },
      AppRef{}, State<OfflinePasswordManager>{"offline_password_manager"},
      State<LocalScribesManager>{"local_scribes_manager"}, State<UserSession>{"user_session"},
      Arg<std::string>{"currentPassword"}, Arg<std::string>{"newPassword"}, Arg<std::string>{"newPasswordConfirm"});

  t.task(
      "reset_offline_data",
      [](host::App& app, std::shared_ptr<LocalScribesManager> scribes, Passwords passwords,
         Session session) -> Result<> {
        guards::SessionUser user(*session);
        auto dir = app_data_dir(app, user);
        if (!dir) return std::unexpected(dir.error());
        return reset_offline_data(*dir, *scribes, *passwords, user);
      },
      AppRef{}, State<LocalScribesManager>{"local_scribes_manager"},
      State<OfflinePasswordManager>{"offline_password_manager"}, State<UserSession>{"user_session"});
}

}  // namespace corvale::commands::offline_password
