#pragma once
// The notes a user keeps on this device: one SQLite database per user, title and content sealed
// as "v1" fields (user key) while the user's offline session is locked and "v2" fields
// (password-bound key) while it is unlocked.
//
// Owner: set-up builds one store (create) and registers it as managed state; it holds a copy of
// the offline-password manager, so both see the same sessions. No thread; nothing to stop.
//
// One connection per user is opened on that user's first operation and kept, with its prepared
// statements; plain fields left by an earlier version are sealed then, once, not on every call.
// The file keeps a write-ahead journal and every commit is synced (FULL) before it is answered,
// so a note acknowledged is on the disk even if the process is killed the next moment; an index
// on (created, id) serves the pages newest first without reading the other notes.
// The file is checked on every call (a cheap stat): when it was removed or replaced, the next
// operation opens the new one rather than write to a file nobody reads. close_user drops a
// connection (sign-out).
//
// Threads: any caller's thread, several at once: the note commands on the task pool, except
// update_local_scribe and copy_last_scribe on the main thread; the offline-password commands
// (re-seal, delete all); the dictation's stop task (a recovery note, under the user session's
// lock). A user's operations take turns on that user's connection (its lock); a listing holds it
// while it reads and opens the rows (a few microseconds a note: one key derivation per listing,
// one cipher context and no allocation per field). A statement waits up to 5 s for
// another connection's write lock (SQLite's busy timeout) before it fails.
//
// Lock order: the user session's lock (the dictation flow adds a recovery note under it), then
// the user's sealing lock (shared; add_entry and update_entry, which wait for a change of
// password that holds it exclusively), then the store's lock of the user's connection, then,
// briefly, the offline-password sessions' read lock to copy the password. The store's own lock of
// its user table is held only to find or insert a connection. Two passes take no sealing lock:
// the opening's sealing of plain fields, which are always sealed "v1", and get_entries' rewrite of
// "v1" fields around a "v2" one, which moves only fields that open with the session's password
// (after a re-seal none opens with the old one).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "identity/offline_password.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::local_scribes {

enum class DecryptStatus { Decrypted, Locked, Failed };
std::string_view to_string(DecryptStatus status);  // "decrypted", "locked", "failed"

inline constexpr std::string_view kLockedPlaceholder = "[\xF0\x9F\x94\x92 Locked - password required]";
inline constexpr std::string_view kFailedPlaceholder = "[Decryption failed]";
inline constexpr std::string_view kDatabaseName = "local_scribes.db";

struct LocalScribeEntry {
  int64_t id = 0;
  int64_t created = 0;
  std::string title;
  std::string content;
  std::optional<std::string> template_name;
  DecryptStatus decrypt_status = DecryptStatus::Decrypted;
};

// A listed note as visit_entries hands it over: its texts live only during the visit.
struct LocalScribeView {
  int64_t id = 0;
  int64_t created = 0;
  std::string_view title;
  std::string_view content;
  std::optional<std::string_view> template_name;
  DecryptStatus decrypt_status = DecryptStatus::Decrypted;
};

// Where a page ends: the last note handed over, in the list's order (created, then id, both
// descending). Its text form, "created:id", is what the pages hand back.
struct PageCursor {
  int64_t created = 0;
  int64_t id = 0;
  bool operator==(const PageCursor&) const = default;
};
std::string to_string(const PageCursor& cursor);
std::optional<PageCursor> parse_cursor(std::string_view text);

struct PageRequest {
  std::optional<PageCursor> after = {};  // none: from the newest note
  size_t limit = 50;
  // Empty: every note. Otherwise the notes whose title or content (title, a blank, content) holds
  // it, compared lower-cased; a note that does not open never matches.
  std::string query = {};
};

struct PageInfo {
  size_t total = 0;                 // notes in the list (with a query: the notes that match)
  std::optional<PageCursor> next;   // where the next page starts; none after the last note
  std::string version;              // the store's state this page was read at (visit_changes)
};

struct ChangesInfo {
  // The caller's version is too old to say what changed (another writer, a reopened file, a
  // change of password, every note deleted): it reads its pages again.
  bool reset = false;
  std::vector<int64_t> removed;  // notes gone since, or changed so that they no longer belong
  size_t total = 0;
  std::string version;
};

struct DecryptedField {
  std::string text;
  DecryptStatus status;
};

struct UserPaths {
  std::filesystem::path dir;
  std::filesystem::path db;
};

class LocalScribesManager {
 public:
  struct Deps {
    std::filesystem::path app_data_dir = {};  // required: the notes live in its "users" folder
    // The unlocked sessions; copies share one list, so set-up hands in the app's own. None given:
    // a list of its own.
    offline_password::OfflinePasswordManager passwords{};
    util::Clock* clock = nullptr;  // none: the system clock
  };
  // Creates <app_data_dir>/users when it is missing; fails without a data folder or with the
  // file system's error.
  static Result<std::shared_ptr<LocalScribesManager>> create(Deps deps);

  // Creates the user's folder; "Invalid user ID" unless the id is one normal path component.
  Result<UserPaths> get_user_paths(std::string_view user_id) const;

  Result<int64_t> add_entry(std::string_view user_id, std::string_view title, std::string_view content,
                            std::optional<std::string_view> template_name);
  Result<> update_entry(std::string_view user_id, int64_t id, std::string_view title, std::string_view content);
  Result<> delete_entry(std::string_view user_id, int64_t id);
  Result<bool> delete_entry_if_created(std::string_view user_id, int64_t id, int64_t created);
  Result<> delete_all_for_user(std::string_view user_id);
  // Newest first.
  Result<std::vector<LocalScribeEntry>> get_entries(std::string_view user_id);
  // The notes of get_entries, in its order, each handed to visit as it is read and opened,
  // without building the list; answers how many. visit runs with the user's connection held:
  // it must be quick and must not call this store.
  Result<size_t> visit_entries(std::string_view user_id, const std::function<void(const LocalScribeView&)>& visit);
  // One page of the list (or of the notes matching a query), each note handed to visit as it is
  // read and opened, newest first; the same rules for visit as visit_entries. A query opens every
  // note to count the matches.
  Result<PageInfo> visit_page(std::string_view user_id, const PageRequest& request,
                              const std::function<void(const LocalScribeView&)>& visit);
  // What changed since `since` (a PageInfo's or ChangesInfo's version): each note added or
  // edited since is handed to visit, each removed one is listed; with nothing changed no note is
  // read. A version this store does not know answers reset.
  Result<ChangesInfo> visit_changes(std::string_view user_id, std::string_view since,
                                    const std::function<void(const LocalScribeView&)>& visit);
  // The first entry of get_entries whose status is decrypted, found without opening the notes
  // after it; none when no note is readable.
  Result<std::optional<LocalScribeEntry>> newest_readable_entry(std::string_view user_id);

  // Never fails: a field that does not open yields its placeholder and status.
  static DecryptedField decrypt_field(std::string_view stored, std::string_view user_id,
                                      const std::optional<std::string>& password);

  // For a change of offline password: every field of the user that opens with old_password
  // ("v2", or "v1" around a "v2") is sealed again as "v2" with new_password, all in one
  // transaction. before_commit runs inside it (the caller saves the new verifier there); if it
  // or anything else fails, the transaction is rolled back and nothing changes. The caller holds
  // the user's sealing lock exclusively until the session holds the new password. The write lock
  // is taken first (BEGIN IMMEDIATE) and held across before_commit, which must not call this store.
  Result<> reseal_for_new_password(std::string_view user_id, std::string_view old_password,
                                   std::string_view new_password, const std::function<Result<>()>& before_commit);

  // Closes the user's kept connection, if any; the next operation opens it again.
  void close_user(std::string_view user_id);
  // How many times the plain-field pass has read the table, over all users: it runs when a
  // user's database is opened, not on every call.
  uint64_t plain_field_scans() const;

  struct UserDb;  // a user's open connection, its statements and its lock

 private:
  LocalScribesManager(std::filesystem::path users_dir, offline_password::OfflinePasswordManager passwords,
                      util::Clock& clock)
      : users_dir_(std::move(users_dir)), passwords_(std::move(passwords)), clock_(&clock),
        next_generation_(first_generation()) {}
  static uint64_t first_generation();

  // The user's connection, opened (and its plain fields sealed) when missing or when the file
  // changed under it; held with its lock taken.
  struct Held;
  Result<Held> hold(std::string_view user_id);

  std::filesystem::path users_dir_;
  offline_password::OfflinePasswordManager passwords_;
  util::Clock* clock_;
  mutable std::mutex users_mutex_;
  std::unordered_map<std::string, std::shared_ptr<UserDb>> users_;
  std::atomic<uint64_t> plain_scans_{0};
  std::atomic<uint64_t> next_generation_;
};

}  // namespace corvale::local_scribes
