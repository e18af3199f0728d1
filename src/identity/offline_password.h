#pragma once
// The offline password: its rules, its Argon2id verifier, and the unlocked sessions that hold a
// user's typed password in memory so that the notes store can seal and open "v2" fields.
//
// Lock order: the user session's lock comes first; the session list's lock is taken inside it
// (the notes store reads the password under it) and is never held while asking for anything
// else. The per-user command lock comes before the per-user sealing lock, and both come before
// the session list's lock, never inside it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace corvale::managers::offline_password {

struct PasswordSession {
  std::string user_id;
  std::string password;  // as typed: not trimmed, not normalised
  int64_t unlocked_at = 0;
};

struct OfflinePasswordConfig {
  std::string password_hash;  // PHC string
  std::vector<uint8_t> password_salt;
  int64_t created_at = 0;
  bool operator==(const OfflinePasswordConfig&) const = default;
};

struct PasswordConfigStorage {
  std::optional<OfflinePasswordConfig> config;
};

inline constexpr uint32_t kArgon2MemoryKib = 19456;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kSaltLen = 32;
inline constexpr size_t kHashLen = 32;

// Copies share one session list.
class OfflinePasswordManager {
 public:
  // Built by its constructor, not by create(Deps): it takes nothing from the application or
  // another manager; the clock, the system's unless a test passes one, is its only seam.
  explicit OfflinePasswordManager(util::Clock& clock = util::system_clock());

  static Result<> validate_password(std::string_view password);
  static std::vector<uint8_t> generate_salt();
  static Result<std::string> hash_password(std::string_view password, std::span<const uint8_t> salt);
  static Result<> verify_password(std::string_view password, std::string_view phc);

  Result<OfflinePasswordConfig> create_password_config(std::string_view password) const;
  Result<> unlock_session(std::string_view user_id, std::string_view password, const OfflinePasswordConfig& config);
  void lock_session(std::string_view user_id);
  void clear_all_sessions();
  std::optional<std::string> get_session_password(std::string_view user_id) const;
  bool is_unlocked(std::string_view user_id) const;

  // Held by an offline-password command for its whole run, so that two commands of one user never
  // interleave their load, check, save and unlock steps.
  std::unique_lock<std::mutex> lock_user_commands(std::string_view user_id);

  // Shared: held by the notes store from reading the user's session password until what it sealed
  // with it is written. Exclusive: held by a change of password across re-sealing the notes and
  // switching the session, so that no note is written under a password that has just stopped
  // verifying.
  std::shared_lock<std::shared_mutex> hold_sealing(std::string_view user_id) const;
  std::unique_lock<std::shared_mutex> hold_sealing_exclusive(std::string_view user_id);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  util::Clock* clock_;
};

}  // namespace corvale::managers::offline_password
