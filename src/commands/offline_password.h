#pragma once
// The offline-password commands of the front end, and the per-user file "offline_password.json"
// that holds the verifier. Each command acts for the user signed in at the moment of the call;
// the commands of one user run one at a time.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/guards.h"
#include "identity/local_scribes.h"
#include "identity/offline_password.h"
#include "util/result.h"

namespace corvale::host {
class CommandTable;
}

namespace corvale::commands::offline_password {

using guards::SignedInUser;
using corvale::local_scribes::LocalScribesManager;
using corvale::offline_password::OfflinePasswordConfig;
using corvale::offline_password::OfflinePasswordManager;
using corvale::offline_password::PasswordConfigStorage;

inline constexpr std::string_view kConfigFileName = "offline_password.json";

// <app_data_dir>/users/<user_id>/offline_password.json; creates the user's folder.
Result<std::filesystem::path> get_password_config_path(const std::filesystem::path& app_data_dir,
                                                       std::string_view user_id);
// A missing file reads as no config.
Result<PasswordConfigStorage> load_password_config(const std::filesystem::path& app_data_dir, std::string_view user_id);
// Replaces the file atomically (owner-only).
Result<> save_password_config(const std::filesystem::path& app_data_dir, std::string_view user_id,
                              PasswordConfigStorage storage);
// The write save_password_config uses (util::write_file_atomic unless replaced). Tests replace it
// to fail the verifier's write alone, which no file-system state can do without failing the
// notes database's writes first; nullptr restores the default. Not for use beside running commands.
using ConfigWriter = Result<> (*)(const std::filesystem::path& path, std::string_view contents, mode_t mode);
void set_config_writer(ConfigWriter writer);

// The file's text form (pretty, two-space indent, no final newline) and its reading; the parse
// error is the reader's description of the fault.
Result<std::string> serialize_password_config(const PasswordConfigStorage& storage);
Result<PasswordConfigStorage> parse_password_config(std::string_view text);

struct PasswordStatus {
  bool is_set = false;
  bool is_unlocked = false;
  bool operator==(const PasswordStatus&) const = default;
};
// {"is_set": ..., "is_unlocked": ...}
nlohmann::ordered_json to_json(const PasswordStatus& status);

Result<PasswordStatus> get_offline_password_status(const std::filesystem::path& app_data_dir,
                                                   OfflinePasswordManager& passwords, const SignedInUser& session);
Result<> setup_offline_password(const std::filesystem::path& app_data_dir, OfflinePasswordManager& passwords,
                                const SignedInUser& session, std::string_view password,
                                std::string_view password_confirm);
Result<> unlock_offline_session(const std::filesystem::path& app_data_dir, OfflinePasswordManager& passwords,
                                const SignedInUser& session, std::string_view password);
Result<> lock_offline_session(OfflinePasswordManager& passwords, const SignedInUser& session);
// Also re-seals the user's "v2" notes from the current password to the new one, in the same
// step that saves the new verifier, so that every note stays readable.
Result<> change_offline_password(const std::filesystem::path& app_data_dir, OfflinePasswordManager& passwords,
                                 LocalScribesManager& scribes, const SignedInUser& session,
                                 std::string_view current_password, std::string_view new_password,
                                 std::string_view new_password_confirm);
Result<> reset_offline_data(const std::filesystem::path& app_data_dir, LocalScribesManager& scribes,
                            OfflinePasswordManager& passwords, const SignedInUser& session);

// The six commands, all run as tasks, for the user of the managed `UserSession`.
void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::offline_password
