#pragma once
// The offline password: its rules, its Argon2id verifier, and the unlocked sessions that hold a
// user's typed password in memory so that the notes store can seal and open "v2" fields.
//
// Owner: set-up builds one manager and registers it as managed state; the notes store holds a
// copy. Copies share one session list and one table of per-user locks, which live as long as the
// last copy. No thread; nothing to stop. The verifier's file, and with it whether a password is
// set at all, belongs to the commands (commands/offline_password.h).
//
// A user's offline password (NOT SET: no verifier; LOCKED: a verifier, no session; UNLOCKED: a
// session holds the typed password), each transition made by a command with these functions:
//   NOT SET -> UNLOCKED     [setup_offline_password: create_password_config, verifier saved,
//                            unlock_session]
//   LOCKED -> UNLOCKED      [unlock_offline_session: unlock_session]
//   UNLOCKED -> UNLOCKED    [unlock_session again: the session replaced; change_offline_password:
//                            notes re-sealed and verifier saved, then unlock_session(new)]
//   UNLOCKED -> LOCKED      [lock_session (lock_offline_session, a change of user, a logout);
//                            clear_all_sessions (a logout with nobody signed in): every user]
//   any -> NOT SET          [reset_offline_data: notes deleted, empty verifier saved, lock_session]
// A password that does not verify changes nothing: an unlocked session stays.
// change_offline_password checks the current password with unlock_session, so a LOCKED user who
// gives it is UNLOCKED even when the change then fails.
//
// Invariants:
//   1. A session holds a password that verified against the verifier it was unlocked with; at
//      most one session per user.
//   2. Every password the list drops (lock, clear, replacement, destruction) is overwritten
//      first; get_session_password hands out a copy its caller owns.
//   3. No note is sealed with a password that has stopped verifying: the notes store's writers
//      (add_entry, update_entry) hold the shared sealing lock from reading the password until
//      their write, a change of password the exclusive one from re-sealing until the session
//      holds the new password.
//   4. The offline-password commands of one user run one at a time; those of different users
//      run in parallel.
//   5. Per-user locks are made at first use and kept for the life of the manager.
//
// Threads: the offline-password commands on the task pool, the login and logout commands, and the
// notes store's callers (commands, and the dictation's stop task under the user session's lock).
// Argon2id (about 19 MiB, two passes) runs on the caller's thread with no lock of this manager
// held; the commands hold their per-user command lock across it.
//
// Lock order: the user session's lock comes first; the session list's lock is taken inside it
// (the notes store reads the password under it) and is never held while asking for anything
// else. The per-user command lock comes before the per-user sealing lock, and both come before
// the session list's lock, never inside it. The lock table's own lock is taken alone, to find or
// make a per-user lock, and released before that lock is taken.
#include <chrono>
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

namespace corvale::offline_password {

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
  // Wrong guesses slow the next ones down: after the first kFreeGuesses wrong passwords in a row
  // each further one makes the user wait guess_delay(wrong) (1 s, doubling to kMaxGuessDelay)
  // before the next attempt, which until then is answered "Too many wrong passwords. Try again in
  // {} s" without being checked. The right password, once the wait is over, unlocks as always
  // and clears the count; nothing locks a user out for good. Counts live in memory, per user.
  static constexpr uint32_t kFreeGuesses = 3;
  static constexpr std::chrono::seconds kMaxGuessDelay{30};
  static std::chrono::seconds guess_delay(uint32_t wrong);

  // Verifies first, with no lock held; a password that does not verify answers "Invalid password"
  // (a damaged verifier "Failed to parse hash: {}") and leaves any session of the user as it is.
  Result<> unlock_session(std::string_view user_id, std::string_view password, const OfflinePasswordConfig& config);
  void lock_session(std::string_view user_id);
  void clear_all_sessions();
  std::optional<std::string> get_session_password(std::string_view user_id) const;
  bool is_unlocked(std::string_view user_id) const;

  // Held by an offline-password command for its whole run, so that two commands of one user never
  // interleave their load, check, save and unlock steps. Blocks until the user's running command
  // ends.
  std::unique_lock<std::mutex> lock_user_commands(std::string_view user_id);

  // Shared: held by the notes store from reading the user's session password until what it sealed
  // with it is written. Exclusive: held by a change of password across re-sealing the notes and
  // switching the session, so that no note is written under a password that has just stopped
  // verifying. Each blocks while the other kind is held: a note being written holds up a change
  // of password, a whole re-seal holds up every note write of the user.
  std::shared_lock<std::shared_mutex> hold_sealing(std::string_view user_id) const;
  std::unique_lock<std::shared_mutex> hold_sealing_exclusive(std::string_view user_id);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  util::Clock* clock_;
};

}  // namespace corvale::offline_password
