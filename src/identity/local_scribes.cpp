#include "identity/local_scribes.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string.h>
#include <memory>
#include <unordered_set>

#include <openssl/crypto.h>

#include "identity/legacy_cleanup.h"
#include "security/field_encryption.h"
#include "util/fs.h"
#include "util/random.h"
#include "util/unicode.h"

namespace corvale::local_scribes {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS local_scribes (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                created INTEGER NOT NULL,\n"
    "                title TEXT NOT NULL,\n"
    "                content TEXT NOT NULL,\n"
    "                template_name TEXT\n"
    "            )";
// GLOB, not LIKE: the version tags are case-sensitive, so "V1:..." is plain text.
constexpr const char* kPlainContents =
    "SELECT id, content FROM local_scribes WHERE content NOT GLOB 'v1:*' AND content NOT GLOB 'v2:*'";
constexpr const char* kPlainTitles =
    "SELECT id, title FROM local_scribes WHERE title NOT GLOB 'v1:*' AND title NOT GLOB 'v2:*'";
constexpr const char* kContentRewrite = "UPDATE local_scribes SET content = ?1 WHERE id = ?2";
constexpr const char* kTitleRewrite = "UPDATE local_scribes SET title = ?1 WHERE id = ?2";
constexpr const char* kDoubleLayer =
    "SELECT id, content, title FROM local_scribes WHERE content GLOB 'v1:*' OR title GLOB 'v1:*'";
// Creation times are whole seconds; the id keeps notes saved within one second newest first.
// The list orders the ids alone and then reads each note by its id: ordering whole rows made the
// sorter copy every note, and past a few megabytes spill them to a temporary file and back.
constexpr const char* kListOrder = "SELECT id FROM local_scribes ORDER BY created DESC, id DESC";
constexpr const char* kListRow = "SELECT id, created, title, content, template_name FROM local_scribes WHERE id = ?1";
constexpr const char* kInsert =
    "INSERT INTO local_scribes (created, title, content, template_name) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kReadOne = "SELECT title, content FROM local_scribes WHERE id = ?1";
constexpr const char* kNoteUpdate = "UPDATE local_scribes SET title = ?1, content = ?2 WHERE id = ?3";
constexpr const char* kDeleteOne = "DELETE FROM local_scribes WHERE id = ?1";
constexpr const char* kDeleteIfCreated = "DELETE FROM local_scribes WHERE id = ?1 AND created = ?2";
constexpr const char* kDeleteAll = "DELETE FROM local_scribes";
constexpr const char* kAllFields = "SELECT id, title, content FROM local_scribes";
// The pages read the newest notes through this index instead of sorting the whole table.
constexpr const char* kNewestIndex =
    "CREATE INDEX IF NOT EXISTS local_scribes_newest ON local_scribes (created DESC, id DESC)";
constexpr const char* kCount = "SELECT COUNT(*) FROM local_scribes";
constexpr const char* kPageFirst =
    "SELECT id, created, title, content, template_name FROM local_scribes ORDER BY created DESC, id DESC LIMIT ?1";
constexpr const char* kPageAfter =
    "SELECT id, created, title, content, template_name FROM local_scribes WHERE (created, id) < (?1, ?2) "
    "ORDER BY created DESC, id DESC LIMIT ?3";
constexpr const char* kScan =
    "SELECT id, created, title, content, template_name FROM local_scribes ORDER BY created DESC, id DESC";
constexpr const char* kDataVersion = "PRAGMA data_version";
// How many changed notes a connection remembers for visit_changes; a version older than that
// reads its pages again.
constexpr size_t kChangeLog = 512;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::unexpected<Error> db_error(sqlite3* db) { return fail("{}", sqlite3_errmsg(db)); }

Result<Db> open_db(const fs::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Result<> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return {};
}

void bind(sqlite3_stmt* s, int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
void bind(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void bind(sqlite3_stmt* s, int i, const std::optional<std::string_view>& v) {
  if (v)
    bind(s, i, *v);
  else
    sqlite3_bind_null(s, i);
}

// Valid until the statement steps or resets.
std::string_view column_view(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string_view();
}

std::string column_text(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db, const char* how = "BEGIN DEFERRED") {
    if (auto r = exec(db, how); !r) return std::unexpected(r.error());
    return Transaction(db);
  }
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  ~Transaction() {
    if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Result<> commit() {
    auto r = exec(db_, "COMMIT");
    if (r) db_ = nullptr;
    return r;
  }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

struct IdText {
  int64_t id;
  std::string text;
};

// The database file is made owner-only before SQLite creates it; its journals copy that mode.
Result<> create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int err = errno;
  if (err == EEXIST) {
    // O_CREAT|O_EXCL reports a link, dangling or not, as existing; SQLite would then create
    // the notes at the link's target.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("{}", std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return fail("Refusing to open {}: it is a symbolic link", path.string());
    return {};
  }
  return fail("{}", std::strerror(err));
}

// The keys of one operation, derived once: a listing opens two fields of every note, and a
// derivation per field costs more than the opening itself. One thread at a time.
class FieldKeys {
 public:
  FieldKeys(std::string_view user_id, const std::optional<std::string>& password) {
    auto master = crypto::get_or_create_master_key();
    if (!master) return;
    crypto::ScopedKey m{*master};
    crypto::ScopedKey user{crypto::derive_user_key(m.key, user_id)};
    user_.emplace(user.key);
    if (password) {
      crypto::ScopedKey with_password{crypto::derive_user_key_with_password(m.key, user_id, *password)};
      with_password_.emplace(with_password.key);
    }
  }

  bool has_password() const { return with_password_.has_value(); }

  // The stored field's text into out (a placeholder when it does not open), and its status.
  DecryptStatus open_into(std::string_view stored, std::string& out) {
    auto placeholder = [&](std::string_view text, DecryptStatus status) {
      out.assign(text);
      return status;
    };
    if (stored.empty()) return placeholder("", DecryptStatus::Decrypted);
    if (stored.size() < 3 || (!stored.starts_with("v1:") && !stored.starts_with("v2:")))
      return placeholder(stored, DecryptStatus::Decrypted);
    if (stored.starts_with("v2:")) {
      if (!has_password() || !with_password_->open(stored, "v2", out))
        return placeholder(kLockedPlaceholder, DecryptStatus::Locked);
      return DecryptStatus::Decrypted;
    }
    if (!user_ || !user_->open(stored, "v1", outer_)) return placeholder(kFailedPlaceholder, DecryptStatus::Failed);
    if (outer_.size() >= 3 && outer_.starts_with("v2:")) {
      // A "v1" field around a "v2" one, as crypto::decrypt_for_user_with_password reads it.
      if (!has_password() || !with_password_->open(outer_, "v2", out))
        return placeholder(kLockedPlaceholder, DecryptStatus::Locked);
      return DecryptStatus::Decrypted;
    }
    out.swap(outer_);
    return DecryptStatus::Decrypted;
  }

  DecryptedField open(std::string_view stored) {
    DecryptedField f;
    f.status = open_into(stored, f.text);
    return f;
  }

 private:
  std::optional<crypto::FieldOpener> user_;
  std::optional<crypto::FieldOpener> with_password_;
  std::string outer_;
};

Result<std::string> seal(std::string_view text, std::string_view user_id, const std::optional<std::string>& password) {
  return password ? crypto::encrypt_for_user_with_password(text, user_id, *password)
                  : crypto::encrypt_for_user(text, user_id);
}

DecryptStatus worse(DecryptStatus a, DecryptStatus b) {
  auto rank = [](DecryptStatus s) { return s == DecryptStatus::Failed ? 2 : s == DecryptStatus::Locked ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

// The inner text of a "v1" field that wraps a "v2" string opening with the password.
std::optional<std::string> open_double_layer(std::string_view field, std::string_view user_id,
                                             std::string_view password) {
  if (!field.starts_with("v1:")) return std::nullopt;
  auto outer = crypto::decrypt_for_user(field, user_id);
  if (!outer || outer->size() < 3 || !outer->starts_with("v2:")) return std::nullopt;
  auto inner = crypto::decrypt_for_user_with_password(*outer, user_id, password);
  if (!inner) return std::nullopt;
  return std::move(*inner);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

struct LocalScribesManager::UserDb {
  std::mutex mutex;
  Db db;
  FileId file;
  bool sealed = false;  // the plain-field pass has run to the end on this connection
  std::unordered_map<const char*, Stmt> statements;

  // The state the pages were read at: a generation (new with every opening, and whenever
  // another connection has written) and a count of this connection's changes, with the notes
  // each one touched. A version "generation.seq" older than reset_seq cannot be answered.
  uint64_t generation = 0;
  uint64_t seq = 0;
  uint64_t reset_seq = 0;
  std::deque<std::pair<uint64_t, int64_t>> log;
  int64_t data_version = -1;
  // The pages run the double-layer rewrite once per generation and session password: only
  // another writer leaves new double layers, and its commit starts a new generation.
  uint64_t double_layers_generation = 0;
  size_t double_layers_password = 0;
  // The last search: its lower-cased query and the ids it matched, in list order, while nothing
  // has changed since. A query that holds it can only match among those (typing on narrows).
  // Ids only, never text.
  std::string search_query;
  std::vector<int64_t> search_matches;
  uint64_t search_generation = 0, search_seq = 0;
  size_t search_password = 0;

  void changed(int64_t id) {
    log.emplace_back(++seq, id);
    if (log.size() > kChangeLog) {
      reset_seq = log.front().first;
      log.pop_front();
    }
  }
  void changed_all() {
    reset_seq = ++seq;
    log.clear();
  }
  void new_generation(uint64_t g) {
    generation = g;
    seq = reset_seq = 0;
    log.clear();
  }
  std::string version() const { return std::to_string(generation) + "." + std::to_string(seq); }

  // A statement of this connection, prepared on first use; reset and unbound when the use ends.
  Result<sqlite3_stmt*> statement(const char* sql) {
    auto& slot = statements[sql];
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        statements.erase(sql);
        return db_error(db.get());
      }
      slot.reset(raw);
    }
    return slot.get();
  }

  template <class... Args>
  Result<> run(const char* sql, const Args&... args) {
    auto stmt = statement(sql);
    if (!stmt) return std::unexpected(stmt.error());
    Use use(*stmt);
    int i = 0;
    (bind(*stmt, ++i, args), ...);
    if (sqlite3_step(*stmt) != SQLITE_DONE) return db_error(db.get());
    return {};
  }

  Result<std::vector<IdText>> collect(const char* sql) {
    auto stmt = statement(sql);
    if (!stmt) return std::unexpected(stmt.error());
    Use use(*stmt);
    std::vector<IdText> out;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) out.push_back({sqlite3_column_int64(*stmt, 0), column_text(*stmt, 1)});
    if (rc != SQLITE_DONE) return db_error(db.get());
    return out;
  }

  struct Use {
    sqlite3_stmt* s;
    explicit Use(sqlite3_stmt* stmt) : s(stmt) {}
    ~Use() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  };
};

struct LocalScribesManager::Held {
  std::shared_ptr<UserDb> user;
  std::unique_lock<std::mutex> lock;
  UserDb* operator->() const { return user.get(); }
  sqlite3* db() const { return user->db.get(); }
};

namespace {

// Seals every plain field as "v1" (locked or not: sealing must not depend on a password the next
// reader may lack). True when every field was sealed; a field that could not be is left plain
// for the next opening, and a failed commit is the pass's failure.
Result<bool> seal_plain_fields(LocalScribesManager::UserDb& u, std::string_view user_id) {
  auto contents = u.collect(kPlainContents);
  if (!contents) return std::unexpected(contents.error());
  auto titles = u.collect(kPlainTitles);
  if (!titles) return std::unexpected(titles.error());
  if (contents->empty() && titles->empty()) return true;

  auto tx = Transaction::begin(u.db.get());
  if (!tx) return std::unexpected(tx.error());
  bool all = true;
  for (auto [rows, sql] : {std::pair{&*contents, kContentRewrite}, std::pair{&*titles, kTitleRewrite}}) {
    for (const auto& row : *rows) {
      auto sealed = crypto::encrypt_for_user(row.text, user_id);
      if (!sealed || !u.run(sql, std::string_view(*sealed), row.id)) all = false;
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return all;
}

// Best effort: any failure rolls the pass back and the listing goes on.
Result<> rewrite_double_layers(LocalScribesManager::UserDb& u, std::string_view user_id,
                               const offline_password::OfflinePasswordManager& passwords) {
  auto stmt = u.statement(kDoubleLayer);
  if (!stmt) return std::unexpected(stmt.error());
  auto password = passwords.get_session_password(user_id);
  if (!password) return {};
  auto tx = Transaction::begin(u.db.get());
  if (!tx) return std::unexpected(tx.error());
  struct Row {
    int64_t id;
    std::string content, title;
  };
  std::vector<Row> rows;
  {
    LocalScribesManager::UserDb::Use use(*stmt);
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(*stmt, 0), column_text(*stmt, 1), column_text(*stmt, 2)});
    if (rc != SQLITE_DONE) return db_error(u.db.get());
  }
  for (const auto& row : rows) {
    for (auto [field, sql] : {std::pair{&row.content, kContentRewrite}, std::pair{&row.title, kTitleRewrite}}) {
      auto inner = open_double_layer(*field, user_id, *password);
      if (!inner) continue;
      auto sealed = crypto::encrypt_for_user_with_password(*inner, user_id, *password);
      if (!sealed) continue;
      if (auto r = u.run(sql, std::string_view(*sealed), row.id); !r) return r;
    }
  }
  return tx->commit();
}

}  // namespace

std::string_view to_string(DecryptStatus status) {
  switch (status) {
    case DecryptStatus::Decrypted: return "decrypted";
    case DecryptStatus::Locked: return "locked";
    case DecryptStatus::Failed: return "failed";
  }
  return "failed";
}

Result<std::shared_ptr<LocalScribesManager>> LocalScribesManager::create(Deps deps) {
  // An empty folder would put the notes under the working directory.
  if (deps.app_data_dir.empty()) return fail("Failed to get app data dir: no application data folder");
  if (auto r = util::create_private_dir(deps.app_data_dir); !r) return std::unexpected(r.error());
  auto users = util::create_private_dir_below(deps.app_data_dir, "users");
  if (!users) return std::unexpected(users.error());
  util::Clock& clock = deps.clock ? *deps.clock : util::system_clock();
  return std::shared_ptr<LocalScribesManager>(new LocalScribesManager(*users, std::move(deps.passwords), clock));
}

Result<UserPaths> LocalScribesManager::get_user_paths(std::string_view user_id) const {
  if (!legacy_cleanup::is_valid_user_id(user_id)) return fail("Invalid user ID");
  // Walked from the data folder without following a link: a user folder that is a link to a
  // folder elsewhere is refused, and nothing there is changed or created.
  auto dir = util::create_private_dir_below(users_dir_.parent_path(), fs::path("users") / std::string(user_id));
  if (!dir) return std::unexpected(dir.error());
  return UserPaths{*dir, *dir / std::string(kDatabaseName)};
}

Result<LocalScribesManager::Held> LocalScribesManager::hold(std::string_view user_id) {
  if (!legacy_cleanup::is_valid_user_id(user_id)) return fail("Invalid user ID");
  std::shared_ptr<UserDb> user;
  {
    std::lock_guard lock(users_mutex_);
    auto& slot = users_[std::string(user_id)];
    if (!slot) slot = std::make_shared<UserDb>();
    user = slot;
  }
  Held held{user, std::unique_lock(user->mutex)};
  const auto db_path = users_dir_ / std::string(user_id) / std::string(kDatabaseName);
  if (held->db && file_id(db_path) == std::optional<FileId>(held->file)) {
    if (held->sealed) return held;
  } else {
    // First use, or the file was removed or replaced: open what is there now.
    held->statements.clear();
    held->db.reset();
    held->sealed = false;
    auto paths = get_user_paths(user_id);
    if (!paths) return std::unexpected(paths.error());
    if (auto r = create_private_file(paths->db); !r) return std::unexpected(r.error());
    auto db = open_db(paths->db);
    if (!db) return std::unexpected(db.error());
    if (auto r = exec(db->get(), kCreateTable); !r) return std::unexpected(r.error());
    auto id = file_id(paths->db);
    if (!id) return fail("Refusing to open {}: it is not a regular file", paths->db.string());
    // The journal mode stays with the file; where it cannot be had (no shared memory) the
    // default journal serves, synced as fully.
    (void)exec(db->get(), "PRAGMA journal_mode=WAL");
    if (auto r = exec(db->get(), "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
    if (auto r = exec(db->get(), kNewestIndex); !r) return std::unexpected(r.error());
    held->db = std::move(*db);
    held->file = *id;
    held->new_generation(next_generation_.fetch_add(1));
    held->data_version = -1;
  }
  plain_scans_.fetch_add(1, std::memory_order_relaxed);
  auto sealed = seal_plain_fields(*held.user, user_id);
  if (!sealed) return std::unexpected(sealed.error());
  held->sealed = *sealed;
  return held;
}

void LocalScribesManager::close_user(std::string_view user_id) {
  std::shared_ptr<UserDb> user;
  {
    std::lock_guard lock(users_mutex_);
    auto it = users_.find(std::string(user_id));
    if (it == users_.end()) return;
    user = std::move(it->second);
    users_.erase(it);
  }
  // An operation still running keeps its copy; the connection closes when it ends.
}

uint64_t LocalScribesManager::plain_field_scans() const { return plain_scans_.load(std::memory_order_relaxed); }

DecryptedField LocalScribesManager::decrypt_field(std::string_view stored, std::string_view user_id,
                                                  const std::optional<std::string>& password) {
  return FieldKeys(user_id, password).open(stored);
}

Result<size_t> LocalScribesManager::visit_entries(std::string_view user_id,
                                                  const std::function<void(const LocalScribeView&)>& visit) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  auto password = passwords_.get_session_password(user_id);
  // Best effort: the listing reads double layers as they are.
  if (password) (void)rewrite_double_layers(*held->user, user_id, passwords_);
  FieldKeys keys(user_id, password);

  // One snapshot for both steps: a note removed by another connection in between is not missed.
  auto tx = Transaction::begin(held->db());
  if (!tx) return std::unexpected(tx.error());
  std::vector<int64_t> ids;
  {
    auto order = held->user->statement(kListOrder);
    if (!order) return std::unexpected(order.error());
    UserDb::Use use(*order);
    int rc;
    while ((rc = sqlite3_step(*order)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(*order, 0));
    if (rc != SQLITE_DONE) return db_error(held->db());
  }
  auto stmt = held->user->statement(kListRow);
  if (!stmt) return std::unexpected(stmt.error());
  // One pair of buffers for every note: at thousands of notes, a string per field costs more
  // than opening it.
  std::string title, content;
  size_t count = 0;
  for (const int64_t id : ids) {
    UserDb::Use use(*stmt);
    bind(*stmt, 1, id);
    const int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) {
      OPENSSL_cleanse(title.data(), title.size());
      OPENSSL_cleanse(content.data(), content.size());
      return db_error(held->db());
    }
    sqlite3_stmt* s = *stmt;
    const auto content_status = keys.open_into(column_view(s, 3), content);
    const auto title_status = keys.open_into(column_view(s, 2), title);
    LocalScribeView v{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), title, content, std::nullopt,
                      worse(title_status, content_status)};
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) v.template_name = column_view(s, 4);
    visit(v);
    ++count;
  }
  OPENSSL_cleanse(title.data(), title.size());
  OPENSSL_cleanse(content.data(), content.size());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return count;
}

namespace {

// Lower-cases ASCII text in place, eight bytes at a time; false (text partly changed) at the first
// byte that is not ASCII. A search lower-cases every note, megabytes a keystroke.
bool ascii_lower_in_place(std::string& text) {
  constexpr uint64_t ones = 0x0101010101010101ull, high = ones * 0x80;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & high) return false;
    // Bytes below 0x80: these sums carry into no neighbour. High bit: at least 'A', above 'Z'.
    const uint64_t upper = (w + ones * (0x80 - 'A')) & ~(w + ones * (0x80 - 'Z' - 1)) & high;
    w |= upper >> 2;
    std::memcpy(text.data() + i, &w, 8);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c & 0x80) return false;
    text[i] = unicode::ascii_lower(static_cast<char>(c));
  }
  return true;
}

bool holds(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Whether "title content", lower-cased, holds the lower-cased query. scratch is the caller's, so
// that a search of thousands of notes allocates once; it holds note text and is cleansed by the
// caller.
bool note_matches(std::string_view title, std::string_view content, std::string_view folded_query,
                  std::string& scratch) {
  scratch.assign(title);
  scratch.push_back(' ');
  scratch.append(content);
  if (ascii_lower_in_place(scratch)) return holds(scratch, folded_query);
  scratch.assign(title);
  scratch.push_back(' ');
  scratch.append(content);
  std::string folded = unicode::unicode_lowercase(scratch);
  const bool hit = holds(folded, folded_query);
  OPENSSL_cleanse(folded.data(), folded.size());
  return hit;
}

struct Opened {
  std::string title, content;
  ~Opened() {
    OPENSSL_cleanse(title.data(), title.size());
    OPENSSL_cleanse(content.data(), content.size());
  }
};

// The row at s (id, created, title, content, template_name) opened into o.
LocalScribeView open_row(sqlite3_stmt* s, FieldKeys& keys, Opened& o) {
  const auto content_status = keys.open_into(column_view(s, 3), o.content);
  const auto title_status = keys.open_into(column_view(s, 2), o.title);
  LocalScribeView v{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), o.title, o.content, std::nullopt,
                    worse(title_status, content_status)};
  if (sqlite3_column_type(s, 4) != SQLITE_NULL) v.template_name = column_view(s, 4);
  return v;
}

Result<int64_t> scalar(LocalScribesManager::UserDb& u, const char* sql) {
  auto stmt = u.statement(sql);
  if (!stmt) return std::unexpected(stmt.error());
  LocalScribesManager::UserDb::Use use(*stmt);
  if (sqlite3_step(*stmt) != SQLITE_ROW) return db_error(u.db.get());
  return sqlite3_column_int64(*stmt, 0);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string to_string(const PageCursor& cursor) {
  return std::to_string(cursor.created) + ":" + std::to_string(cursor.id);
}

std::optional<PageCursor> parse_cursor(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  PageCursor c;
  if (!parse_number(text.substr(0, colon), c.created) || !parse_number(text.substr(colon + 1), c.id))
    return std::nullopt;
  return c;
}

uint64_t LocalScribesManager::first_generation() {
  // Random, so that a version from an earlier run of the program never passes for a current one.
  uint64_t g = 0;
  const auto bytes = util::secure_random_bytes(sizeof g);
  std::memcpy(&g, bytes.data(), std::min(bytes.size(), sizeof g));
  return (g >> 12) + 1;
}

// Another connection's commit makes every version of this one unanswerable.
static void notice_other_writers(LocalScribesManager::UserDb& u, std::atomic<uint64_t>& next_generation) {
  auto dv = scalar(u, kDataVersion);
  if (!dv) return;
  if (u.data_version != -1 && *dv != u.data_version) u.new_generation(next_generation.fetch_add(1));
  u.data_version = *dv;
}

Result<PageInfo> LocalScribesManager::visit_page(std::string_view user_id, const PageRequest& request,
                                                 const std::function<void(const LocalScribeView&)>& visit) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  UserDb& u = *held->user;
  notice_other_writers(u, next_generation_);
  auto password = passwords_.get_session_password(user_id);
  if (password) {
    const size_t hashed = std::hash<std::string>{}(*password);
    if (u.double_layers_generation != u.generation || u.double_layers_password != hashed) {
      if (rewrite_double_layers(u, user_id, passwords_)) {
        u.double_layers_generation = u.generation;
        u.double_layers_password = hashed;
      }
    }
  }
  FieldKeys keys(user_id, password);
  auto tx = Transaction::begin(held->db());
  if (!tx) return std::unexpected(tx.error());
  notice_other_writers(u, next_generation_);
  PageInfo info;
  Opened opened;
  const std::string folded = unicode::unicode_lowercase(unicode::unicode_trim(request.query));
  if (folded.empty()) {
    auto count = scalar(*held->user, kCount);
    if (!count) return std::unexpected(count.error());
    info.total = static_cast<size_t>(*count);
    auto stmt = held->user->statement(request.after ? kPageAfter : kPageFirst);
    if (!stmt) return std::unexpected(stmt.error());
    UserDb::Use use(*stmt);
    // One more than asked: whether a next page exists, without an empty last page.
    const auto limit = static_cast<int64_t>(request.limit) + 1;
    if (request.after) {
      bind(*stmt, 1, request.after->created);
      bind(*stmt, 2, request.after->id);
      bind(*stmt, 3, limit);
    } else {
      bind(*stmt, 1, limit);
    }
    size_t handed = 0;
    PageCursor last;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      if (handed == request.limit) {
        info.next = last;
        break;
      }
      const auto v = open_row(*stmt, keys, opened);
      visit(v);
      last = {v.created, v.id};
      ++handed;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return db_error(held->db());
  } else {
    const size_t password_mark = password ? std::hash<std::string>{}(*password) + 1 : 0;
    const bool narrow = !u.search_query.empty() && u.search_generation == u.generation && u.search_seq == u.seq &&
                        u.search_password == password_mark && folded.find(u.search_query) != std::string::npos;
    std::string scratch;
    std::vector<int64_t> matches;
    size_t handed = 0;
    PageCursor last;
    auto consider = [&](sqlite3_stmt* row) {
      const auto v = open_row(row, keys, opened);
      if (v.decrypt_status != DecryptStatus::Decrypted || !note_matches(v.title, v.content, folded, scratch)) return;
      matches.push_back(v.id);
      ++info.total;
      const PageCursor here{v.created, v.id};
      if (request.after && !(here.created < request.after->created ||
                             (here.created == request.after->created && here.id < request.after->id)))
        return;
      if (handed == request.limit) {
        if (!info.next) info.next = last;
        return;
      }
      visit(v);
      last = here;
      ++handed;
    };
    if (narrow) {
      auto stmt = u.statement(kListRow);
      if (!stmt) return std::unexpected(stmt.error());
      for (const int64_t id : u.search_matches) {
        UserDb::Use use(*stmt);
        bind(*stmt, 1, id);
        const int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) {
          OPENSSL_cleanse(scratch.data(), scratch.size());
          return db_error(held->db());
        }
        consider(*stmt);
      }
    } else {
      auto stmt = u.statement(kScan);
      if (!stmt) return std::unexpected(stmt.error());
      UserDb::Use use(*stmt);
      int rc;
      while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) consider(*stmt);
      if (rc != SQLITE_DONE) {
        OPENSSL_cleanse(scratch.data(), scratch.size());
        return db_error(held->db());
      }
    }
    OPENSSL_cleanse(scratch.data(), scratch.size());
    u.search_query = folded;
    u.search_matches = std::move(matches);
    u.search_generation = u.generation;
    u.search_seq = u.seq;
    u.search_password = password_mark;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  info.version = held->user->version();
  return info;
}

Result<ChangesInfo> LocalScribesManager::visit_changes(std::string_view user_id, std::string_view since,
                                                       const std::function<void(const LocalScribeView&)>& visit) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  auto tx = Transaction::begin(held->db());
  if (!tx) return std::unexpected(tx.error());
  UserDb& u = *held->user;
  notice_other_writers(u, next_generation_);
  ChangesInfo info;
  uint64_t generation = 0, seq = 0;
  const auto dot = since.find('.');
  if (dot == std::string_view::npos || !parse_number(since.substr(0, dot), generation) ||
      !parse_number(since.substr(dot + 1), seq) || generation != u.generation || seq > u.seq || seq < u.reset_seq) {
    info.reset = true;
  } else {
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (const auto& [at, id] : u.log)
      if (at > seq && seen.insert(id).second) ids.push_back(id);
    if (!ids.empty()) {
      FieldKeys keys(user_id, passwords_.get_session_password(user_id));
      auto stmt = u.statement(kListRow);
      if (!stmt) return std::unexpected(stmt.error());
      Opened opened;
      for (const int64_t id : ids) {
        UserDb::Use use(*stmt);
        bind(*stmt, 1, id);
        const int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_DONE) {
          info.removed.push_back(id);
          continue;
        }
        if (rc != SQLITE_ROW) return db_error(held->db());
        visit(open_row(*stmt, keys, opened));
      }
    }
  }
  auto count = scalar(u, kCount);
  if (!count) return std::unexpected(count.error());
  info.total = static_cast<size_t>(*count);
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  info.version = u.version();
  return info;
}

Result<std::vector<LocalScribeEntry>> LocalScribesManager::get_entries(std::string_view user_id) {
  std::vector<LocalScribeEntry> entries;
  auto listed = visit_entries(user_id, [&](const LocalScribeView& v) {
    std::optional<std::string> template_name;
    if (v.template_name) template_name.emplace(*v.template_name);
    entries.push_back({v.id, v.created, std::string(v.title), std::string(v.content), std::move(template_name),
                       v.decrypt_status});
  });
  if (!listed) return std::unexpected(listed.error());
  return entries;
}

Result<std::optional<LocalScribeEntry>> LocalScribesManager::newest_readable_entry(std::string_view user_id) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  FieldKeys keys(user_id, passwords_.get_session_password(user_id));
  auto tx = Transaction::begin(held->db());
  if (!tx) return std::unexpected(tx.error());
  auto order = held->user->statement(kListOrder);
  if (!order) return std::unexpected(order.error());
  auto stmt = held->user->statement(kListRow);
  if (!stmt) return std::unexpected(stmt.error());
  UserDb::Use use_order(*order);
  int rc;
  while ((rc = sqlite3_step(*order)) == SQLITE_ROW) {
    UserDb::Use use(*stmt);
    bind(*stmt, 1, sqlite3_column_int64(*order, 0));
    const int row = sqlite3_step(*stmt);
    if (row == SQLITE_DONE) continue;
    if (row != SQLITE_ROW) return db_error(held->db());
    sqlite3_stmt* s = *stmt;
    auto content = keys.open(column_text(s, 3));
    if (content.status != DecryptStatus::Decrypted) continue;
    auto title = keys.open(column_text(s, 2));
    if (title.status != DecryptStatus::Decrypted) continue;
    LocalScribeEntry e{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), std::move(title.text),
                       std::move(content.text), std::nullopt, DecryptStatus::Decrypted};
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) e.template_name = column_text(s, 4);
    return e;
  }
  if (rc != SQLITE_DONE) return db_error(held->db());
  return std::nullopt;
}

Result<int64_t> LocalScribesManager::add_entry(std::string_view user_id, std::string_view title,
                                               std::string_view content,
                                               std::optional<std::string_view> template_name) {
  const int64_t created = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  auto sealing = passwords_.hold_sealing(user_id);
  auto password = passwords_.get_session_password(user_id);
  auto sealed_content = seal(content, user_id, password);
  if (!sealed_content) return std::unexpected(sealed_content.error());
  auto sealed_title = seal(title, user_id, password);
  if (!sealed_title) return std::unexpected(sealed_title.error());
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  if (auto r = held->user->run(kInsert, created, std::string_view(*sealed_title), std::string_view(*sealed_content),
                               template_name);
      !r)
    return std::unexpected(r.error());
  const int64_t id = sqlite3_last_insert_rowid(held->db());
  held->user->changed(id);
  return id;
}

Result<> LocalScribesManager::update_entry(std::string_view user_id, int64_t id, std::string_view title,
                                           std::string_view content) {
  // The sealing lock before the connection's: a change of password holds the first and then
  // waits for the second.
  auto sealing = passwords_.hold_sealing(user_id);
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  auto password = passwords_.get_session_password(user_id);
  auto tx = Transaction::begin(held->db());
  if (!tx) return std::unexpected(tx.error());
  std::string stored_title, stored_content;
  {
    auto stmt = held->user->statement(kReadOne);
    if (!stmt) return std::unexpected(stmt.error());
    UserDb::Use use(*stmt);
    bind(*stmt, 1, id);
    int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) return fail("Query returned no rows");
    if (rc != SQLITE_ROW) return db_error(held->db());
    stored_title = column_text(*stmt, 0);
    stored_content = column_text(*stmt, 1);
  }
  FieldKeys keys(user_id, password);
  if (keys.open(stored_title).status != DecryptStatus::Decrypted ||
      keys.open(stored_content).status != DecryptStatus::Decrypted)
    return fail("Unlock this note before editing it");
  auto sealed_title = seal(title, user_id, password);
  if (!sealed_title) return std::unexpected(sealed_title.error());
  auto sealed_content = seal(content, user_id, password);
  if (!sealed_content) return std::unexpected(sealed_content.error());
  if (auto r = held->user->run(kNoteUpdate, std::string_view(*sealed_title), std::string_view(*sealed_content), id); !r)
    return r;
  if (auto r = tx->commit(); !r) return r;
  held->user->changed(id);
  return {};
}

Result<> LocalScribesManager::delete_entry(std::string_view user_id, int64_t id) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  if (auto r = held->user->run(kDeleteOne, id); !r) return r;
  if (sqlite3_changes64(held->db()) > 0) held->user->changed(id);
  return {};
}

Result<bool> LocalScribesManager::delete_entry_if_created(std::string_view user_id, int64_t id, int64_t created) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  if (auto r = held->user->run(kDeleteIfCreated, id, created); !r) return std::unexpected(r.error());
  if (sqlite3_changes64(held->db()) != 1) return false;
  held->user->changed(id);
  return true;
}

Result<> LocalScribesManager::delete_all_for_user(std::string_view user_id) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  if (auto r = held->user->run(kDeleteAll); !r) return r;
  held->user->changed_all();
  return {};
}

Result<> LocalScribesManager::reseal_for_new_password(std::string_view user_id, std::string_view old_password,
                                                      std::string_view new_password,
                                                      const std::function<Result<>()>& before_commit) {
  auto held = hold(user_id);
  if (!held) return std::unexpected(held.error());
  // IMMEDIATE: the write lock is taken before the read, so no writer slips in between.
  auto tx = Transaction::begin(held->db(), "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  struct Row {
    int64_t id;
    std::string title, content;
  };
  std::vector<Row> rows;
  {
    auto stmt = held->user->statement(kAllFields);
    if (!stmt) return std::unexpected(stmt.error());
    UserDb::Use use(*stmt);
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW)
      rows.push_back({sqlite3_column_int64(*stmt, 0), column_text(*stmt, 1), column_text(*stmt, 2)});
    if (rc != SQLITE_DONE) return db_error(held->db());
  }
  // A field that does not open with the old password is left as it is: it was not readable
  // before the change either, and re-sealing cannot make it so.
  auto reseal = [&](std::string& field) -> Result<bool> {
    std::optional<std::string> text;
    if (field.starts_with("v2:")) {
      auto opened = crypto::decrypt_for_user_with_password(field, user_id, old_password);
      if (opened) text = std::move(*opened);
    } else {
      text = open_double_layer(field, user_id, old_password);
    }
    if (!text) return false;
    auto sealed = crypto::encrypt_for_user_with_password(*text, user_id, new_password);
    if (!sealed) return std::unexpected(sealed.error());
    field = std::move(*sealed);
    return true;
  };
  for (auto& row : rows) {
    auto t = reseal(row.title);
    if (!t) return std::unexpected(t.error());
    auto c = reseal(row.content);
    if (!c) return std::unexpected(c.error());
    if (!*t && !*c) continue;
    if (auto r = held->user->run(kNoteUpdate, std::string_view(row.title), std::string_view(row.content), row.id); !r)
      return r;
  }
  if (auto r = before_commit(); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  held->user->changed_all();
  return {};
}

}  // namespace corvale::local_scribes
