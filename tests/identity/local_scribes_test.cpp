#include "identity/local_scribes.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/offline_password.h"
#include "security/field_encryption.h"
#include "support/master_key.h"

namespace corvale::local_scribes {
namespace {

namespace fs = std::filesystem;
using offline_password::OfflinePasswordManager;

class LocalScribesTest : public ::testing::Test {
 protected:
  testing::ScopedMasterKey master_key;
  testing::TempDir dir;
  util::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  OfflinePasswordManager passwords{clock};
  std::shared_ptr<LocalScribesManager> made = LocalScribesManager::create({dir.path(), passwords, &clock}).value();
  LocalScribesManager& store = *made;
  fs::path db_path = dir.path() / "users" / "alice" / "local_scribes.db";

  void unlock(const std::string& pw) {
    auto config = passwords.create_password_config(pw).value();
    ASSERT_TRUE(passwords.unlock_session("alice", pw, config));
  }

  // Direct access to the file, as another writer (or a reader checking the stored form) would.
  struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const fs::path& p) { sqlite3_open(p.c_str(), &db); }
    ~Raw() { sqlite3_close(db); }
    void insert(int64_t created, const std::string& title, const std::string& content) {
      sqlite3_stmt* s;
      sqlite3_prepare_v2(db, "INSERT INTO local_scribes (created, title, content) VALUES (?1, ?2, ?3)", -1, &s,
                         nullptr);
      sqlite3_bind_int64(s, 1, created);
      sqlite3_bind_text(s, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_finalize(s);
    }
    std::string text(const std::string& sql) {
      sqlite3_stmt* s;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
      std::string out;
      if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return out;
    }
    std::string field(const char* column, int64_t id) {
      return text(fmt::format("SELECT {} FROM local_scribes WHERE id = {}", column, id));
    }
  };

  LocalScribeEntry entry(int64_t id) {
    auto entries = store.get_entries("alice").value();
    for (auto& e : entries)
      if (e.id == id) return e;
    ADD_FAILURE() << "no note " << id;
    return {};
  }
  int64_t add(const std::string& title, const std::string& content) {
    clock.advance(std::chrono::seconds(1));
    return store.add_entry("alice", title, content, std::nullopt).value();
  }
};

TEST_F(LocalScribesTest, FirstOperationCreatesPrivateDatabaseWithTheTable) {
  EXPECT_TRUE(store.get_entries("alice").value().empty());
  struct stat st;
  ASSERT_EQ(::stat(db_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The write-ahead journal and its index hold note data too: as private as the file.
  ASSERT_TRUE(store.add_entry("alice", "Visit", "Notes", std::nullopt));
  for (const char* suffix : {"-wal", "-shm"}) {
    const auto side = db_path.string() + suffix;
    ASSERT_EQ(::stat(side.c_str(), &st), 0) << side;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
  }
  Raw raw(db_path);
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'local_scribes'"),
            "CREATE TABLE local_scribes (\n"
            "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "                created INTEGER NOT NULL,\n"
            "                title TEXT NOT NULL,\n"
            "                content TEXT NOT NULL,\n"
            "                template_name TEXT\n"
            "            )");
  for (std::string id : {"", ".", "..", "a/b"}) {
    auto r = store.get_entries(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid user ID");
  }
}

// Without a data folder the store refuses to start rather than keep notes under the working
// directory.
TEST(LocalScribes, NoDataFolderNoStore) {
  auto made = LocalScribesManager::create({});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Failed to get app data dir: no application data folder");
  EXPECT_FALSE(fs::exists("users"));
}

// A link planted where the notes belong is refused, dangling or not: the notes are never
// written through it to a file someone else chose.
TEST_F(LocalScribesTest, ALinkAtTheDatabaseIsRefused) {
  fs::create_directories(db_path.parent_path());
  auto target = dir.path() / "elsewhere.db";
  fs::create_symlink(target, db_path);
  auto r = store.add_entry("alice", "Visit", "Notes", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("Refusing to open {}: it is a symbolic link", db_path.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  fs::remove(db_path);
  std::ofstream(target) << "";
  fs::create_symlink(target, db_path);  // to an existing file: SQLite itself refuses it too
  EXPECT_FALSE(store.get_entries("alice"));
}

// A user folder that is a link to a folder elsewhere is refused by name: that folder keeps its
// mode and gets no notes database, and neither does the offline password's file go there.
TEST_F(LocalScribesTest, ALinkedUserFolderIsRefusedAndTheOutsideFolderUnchanged) {
  const fs::path outside = dir.path() / "shared-folder";
  fs::create_directories(outside);
  fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const fs::path linked = dir.path() / "users" / "alice";
  fs::create_directory_symlink(outside, linked);
  const std::string refusal = "Refusing a symbolic link in place of the folder " + linked.string();
  auto added = store.add_entry("alice", "Visit", "Notes", std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, refusal);
  auto listed = store.get_entries("alice");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, refusal);
  auto config = corvale::commands::offline_password::get_password_config_path(dir.path(), "alice");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "Failed to create user dir: " + refusal);
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_symlink(linked));
  // Another user is served as before.
  EXPECT_TRUE(store.add_entry("bob", "Visit", "Notes", std::nullopt));
}

TEST_F(LocalScribesTest, PlainFieldsAreSealedOnOpen) {
  ASSERT_TRUE(store.get_entries("alice"));
  {
    Raw raw(db_path);
    raw.insert(10, "Hello", "Hello");
    raw.insert(20, "V1:upper", "V2:upper");  // the tags are case-sensitive: these are plain text
    raw.insert(30, "v1:not-a-field", "ok");
    raw.insert(40, "v2:not-a-field", "ok");
  }
  // Plain rows are sealed when the store opens the user's database, as at the next start.
  auto next_start = LocalScribesManager::create({dir.path(), passwords, &clock}).value();
  unlock("pass_w0rd");  // sealing on open is "v1" whether or not the session is unlocked
  auto entries = next_start->get_entries("alice").value();
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    std::string title, content;
    DecryptStatus status;
  };
  const Want want[] = {
      {std::string(kLockedPlaceholder), "ok", DecryptStatus::Locked},
      {std::string(kFailedPlaceholder), "ok", DecryptStatus::Failed},
      {"V1:upper", "V2:upper", DecryptStatus::Decrypted},
      {"Hello", "Hello", DecryptStatus::Decrypted},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].title, want[i].title) << i;
    EXPECT_EQ(entries[i].content, want[i].content) << i;
    EXPECT_EQ(entries[i].decrypt_status, want[i].status) << i;
  }
  Raw raw(db_path);
  EXPECT_TRUE(raw.text("SELECT title FROM local_scribes WHERE created = 10").starts_with("v1:"));
  EXPECT_TRUE(raw.text("SELECT content FROM local_scribes WHERE created = 20").starts_with("v1:"));
  EXPECT_EQ(raw.text("SELECT count(*) FROM local_scribes WHERE title GLOB 'v1:*' AND content GLOB 'v1:*'"), "3");
}

// An earlier version's plain row in a grown store is sealed when the store opens, once: the
// calls after it never read the table for plain fields again.
TEST_F(LocalScribesTest, LegacyPlainRowIsSealedOnceInAGrownStore) {
  ASSERT_TRUE(store.get_entries("alice"));
  {
    Raw raw(db_path);
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 3000; ++i) {
      auto sealed = crypto::encrypt_for_user(fmt::format("note {}", i), "alice").value();
      raw.insert(100 + i, sealed, sealed);
    }
    raw.insert(5000, "Plain title", "Plain content");
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  auto opened = LocalScribesManager::create({dir.path(), passwords, &clock}).value();
  auto first = opened->add_entry("alice", "New", "Note", std::nullopt).value();
  EXPECT_EQ(opened->plain_field_scans(), 1u);
  Raw raw(db_path);
  EXPECT_TRUE(raw.text("SELECT title FROM local_scribes WHERE created = 5000").starts_with("v1:"));
  EXPECT_EQ(raw.text("SELECT count(*) FROM local_scribes WHERE title NOT GLOB 'v1:*' OR content NOT GLOB 'v1:*'"),
            "0");
  for (int i = 0; i < 5; ++i) {
    auto entries = opened->get_entries("alice").value();
    ASSERT_EQ(entries.size(), 3002u);
    EXPECT_EQ(entries.front().id, first);
    ASSERT_TRUE(opened->update_entry("alice", first, "New", fmt::format("Note {}", i)));
    ASSERT_TRUE(opened->delete_entry("alice", opened->add_entry("alice", "x", "y", std::nullopt).value()));
  }
  EXPECT_EQ(opened->plain_field_scans(), 1u);
  EXPECT_EQ(opened->get_entries("alice").value().size(), 3002u);
  EXPECT_EQ(opened->get_entries("alice").value().back().title, "note 0");
}

// The kept connection follows the file: when the database is removed under it, the next note
// goes into the new file, where the next start finds it, instead of into the removed one.
TEST_F(LocalScribesTest, ARemovedDatabaseIsOpenedAnew) {
  add("Before", "one");
  fs::remove(db_path);
  auto id = add("After", "two");
  auto next_start = LocalScribesManager::create({dir.path(), passwords, &clock}).value();
  auto entries = next_start->get_entries("alice").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].title, "After");
  store.close_user("alice");
  EXPECT_EQ(store.get_entries("alice").value().size(), 1u);
}

TEST_F(LocalScribesTest, LockedNotesAreV1AndUnlockedNotesAreV2) {
  auto plain_note = add("Visit", "BP 120/80");
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(store.add_entry("alice", "T", "C", "SOAP"));
  unlock("pass_w0rd");
  auto sealed_note = add("Follow-up", "Stable");
  {
    Raw raw(db_path);
    EXPECT_TRUE(raw.field("title", plain_note).starts_with("v1:"));
    EXPECT_TRUE(raw.field("content", sealed_note).starts_with("v2:"));
    EXPECT_TRUE(raw.field("title", sealed_note).starts_with("v2:"));
    EXPECT_EQ(raw.text("SELECT template_name FROM local_scribes WHERE title GLOB 'v1:*' AND template_name IS NOT NULL"),
              "SOAP");
  }
  auto entries = store.get_entries("alice").value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, sealed_note);  // newest first
  EXPECT_EQ(entries[0].content, "Stable");
  EXPECT_EQ(entries[0].template_name, std::nullopt);
  EXPECT_EQ(entries[1].template_name, std::optional<std::string>("SOAP"));

  passwords.lock_session("alice");
  auto locked = entry(sealed_note);
  EXPECT_EQ(locked.title, kLockedPlaceholder);
  EXPECT_EQ(locked.content, kLockedPlaceholder);
  EXPECT_EQ(locked.decrypt_status, DecryptStatus::Locked);
  auto before = Raw(db_path).field("content", sealed_note);
  auto r = store.update_entry("alice", sealed_note, "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unlock this note before editing it");
  EXPECT_EQ(Raw(db_path).field("content", sealed_note), before);

  // While locked a v1 note stays v1 when edited; once unlocked, an edit makes it v2.
  ASSERT_TRUE(store.update_entry("alice", plain_note, "Visit 2", "BP 118/79"));
  EXPECT_TRUE(Raw(db_path).field("content", plain_note).starts_with("v1:"));
  unlock("pass_w0rd");
  EXPECT_EQ(entry(plain_note).content, "BP 118/79");
  EXPECT_TRUE(Raw(db_path).field("content", plain_note).starts_with("v1:"));  // listing does not convert plain v1
  ASSERT_TRUE(store.update_entry("alice", plain_note, "Visit 3", "BP 115/75"));
  EXPECT_TRUE(Raw(db_path).field("content", plain_note).starts_with("v2:"));
  EXPECT_EQ(entry(plain_note).title, "Visit 3");
}

TEST_F(LocalScribesTest, NoteStatusIsTheWorseOfItsFields) {
  auto for_bob = crypto::encrypt_for_user("not yours", "bob").value();
  auto v2 = crypto::encrypt_for_user_with_password("secret", "alice", "pw_0000x").value();
  ASSERT_TRUE(store.get_entries("alice"));
  {
    Raw raw(db_path);
    raw.insert(1, crypto::encrypt_for_user("Readable", "alice").value(), for_bob);
    raw.insert(2, v2, for_bob);
  }
  auto entries = store.get_entries("alice").value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].title, "Readable");
  EXPECT_EQ(entries[1].content, kFailedPlaceholder);
  EXPECT_EQ(entries[1].decrypt_status, DecryptStatus::Failed);
  EXPECT_EQ(entries[0].title, kLockedPlaceholder);
  EXPECT_EQ(entries[0].decrypt_status, DecryptStatus::Failed);
  auto r = store.update_entry("alice", entries[1].id, "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unlock this note before editing it");
}

TEST_F(LocalScribesTest, DoubleLayerIsRewrittenAsV2WhileUnlocked) {
  ASSERT_TRUE(store.get_entries("alice"));
  auto inner = crypto::encrypt_for_user_with_password("Inner text", "alice", "pass_w0rd").value();
  auto wrapped = crypto::encrypt_for_user(inner, "alice").value();
  // Plain text that merely begins "v2:" and was sealed as v1 reads as a double layer too.
  auto lookalike = crypto::encrypt_for_user("v2:just text", "alice").value();
  {
    Raw raw(db_path);
    raw.insert(1, wrapped, wrapped);
    raw.insert(2, lookalike, lookalike);
  }
  EXPECT_EQ(entry(1).decrypt_status, DecryptStatus::Locked);  // no session: locked, not rewritten
  EXPECT_EQ(Raw(db_path).field("content", 1), wrapped);

  unlock("pass_w0rd");
  auto e = entry(1);
  EXPECT_EQ(e.content, "Inner text");
  EXPECT_EQ(e.decrypt_status, DecryptStatus::Decrypted);
  Raw raw(db_path);
  EXPECT_TRUE(raw.field("content", 1).starts_with("v2:"));
  EXPECT_TRUE(raw.field("title", 1).starts_with("v2:"));
  EXPECT_EQ(raw.field("content", 2), lookalike);
  EXPECT_EQ(entry(2).decrypt_status, DecryptStatus::Locked);

  passwords.lock_session("alice");
  EXPECT_EQ(entry(1).decrypt_status, DecryptStatus::Locked);
}

TEST_F(LocalScribesTest, DeletesAndUpdatesOfUnknownNotes) {
  auto a = add("a", "");
  auto b = add("", "b");
  EXPECT_EQ(entry(a).content, "");
  EXPECT_EQ(entry(b).title, "");
  EXPECT_TRUE(Raw(db_path).field("content", a).starts_with("v1:"));  // empty text is sealed too

  EXPECT_TRUE(store.delete_entry("alice", 999));
  auto r = store.update_entry("alice", 999, "t", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Query returned no rows");

  const int64_t created_a = entry(a).created;
  EXPECT_FALSE(store.delete_entry_if_created("alice", a, created_a + 1).value());
  EXPECT_EQ(store.get_entries("alice").value().size(), 2u);
  EXPECT_TRUE(store.delete_entry_if_created("alice", a, created_a).value());
  EXPECT_TRUE(store.delete_entry("alice", b));
  EXPECT_TRUE(store.get_entries("alice").value().empty());

  auto c = add("c", "c");
  ASSERT_TRUE(store.delete_all_for_user("alice"));
  EXPECT_TRUE(store.get_entries("alice").value().empty());
  EXPECT_TRUE(fs::exists(db_path));
  EXPECT_GT(add("d", "d"), c);  // AUTOINCREMENT never reuses an id
}

TEST_F(LocalScribesTest, NotesSavedWithinOneSecondListNewestFirst) {
  const int64_t older = add("older", "1");
  std::vector<int64_t> same_second;
  for (const char* t : {"first", "second", "third"})
    same_second.push_back(store.add_entry("alice", t, t, std::nullopt).value());
  const auto entries = store.get_entries("alice").value();
  std::vector<int64_t> listed;
  for (const auto& e : entries) listed.push_back(e.id);
  EXPECT_EQ(listed, (std::vector<int64_t>{same_second[2], same_second[1], same_second[0], older}));
}

TEST_F(LocalScribesTest, ResealMovesFieldsToTheNewPassword) {
  unlock("old_pass1");
  auto v2_note = add("Old title", "Old content");
  ASSERT_TRUE(store.get_entries("alice"));
  auto wrapped =
      crypto::encrypt_for_user(crypto::encrypt_for_user_with_password("Wrapped", "alice", "old_pass1").value(), "alice")
          .value();
  auto older = crypto::encrypt_for_user_with_password("Sealed long ago", "alice", "ancient_1").value();
  {
    Raw raw(db_path);
    raw.insert(5, wrapped, older);
  }
  const int64_t raw_note = v2_note + 1;
  passwords.lock_session("alice");
  auto v1_note = add("Plain v1", "Plain v1");
  const auto v1_before = Raw(db_path).field("content", v1_note);
  const auto v2_before = Raw(db_path).field("content", v2_note);

  // A failure before the commit leaves every field as it was.
  auto r = store.reseal_for_new_password("alice", "old_pass1", "new_pass2", [] { return Result<>(fail("disk full")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk full");
  EXPECT_EQ(Raw(db_path).field("content", v2_note), v2_before);

  bool saved = false;
  ASSERT_TRUE(store.reseal_for_new_password("alice", "old_pass1", "new_pass2", [&] {
    saved = true;
    return Result<>();
  }));
  EXPECT_TRUE(saved);
  Raw raw(db_path);
  EXPECT_EQ(raw.field("content", v1_note), v1_before);  // v1 needs no password
  EXPECT_EQ(raw.field("content", raw_note), older);     // did not open with the old password either
  unlock("new_pass2");
  EXPECT_EQ(entry(v2_note).content, "Old content");
  EXPECT_EQ(entry(v2_note).title, "Old title");
  EXPECT_EQ(entry(raw_note).title, "Wrapped");
  EXPECT_EQ(entry(raw_note).content, kLockedPlaceholder);
  EXPECT_EQ(entry(v1_note).content, "Plain v1");
}

// While a change of password switches the session, a note written meanwhile waits and is sealed
// with the new password; sealed with the old one it would list as locked for good.
TEST_F(LocalScribesTest, WritesDuringAPasswordSwitchUseTheNewPassword) {
  auto edited = add("Draft", "Draft");  // "v1": editable under either password
  unlock("old_pass1");
  int64_t added = 0;
  {
    auto sealing = passwords.hold_sealing_exclusive("alice");
    std::thread writer([&] {
      added = store.add_entry("alice", "Recovered", "Dictated during the change", std::nullopt).value();
      ASSERT_TRUE(store.update_entry("alice", edited, "Final", "Signed"));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    unlock("new_pass2");
    sealing.unlock();
    writer.join();
  }
  for (auto id : {added, edited}) EXPECT_EQ(entry(id).decrypt_status, DecryptStatus::Decrypted) << id;
  EXPECT_EQ(entry(added).content, "Dictated during the change");
  EXPECT_EQ(entry(edited).content, "Signed");
}


// The ids of one page, and the page's facts.
struct Page {
  std::vector<int64_t> ids;
  PageInfo info;
};

Page page(LocalScribesManager& store, PageRequest request) {
  Page p;
  p.info = store.visit_page("alice", request, [&](const LocalScribeView& v) { p.ids.push_back(v.id); }).value();
  return p;
}

TEST(LocalScribesCursor, TextForms) {
  EXPECT_EQ(to_string(PageCursor{1700000000, 42}), "1700000000:42");
  EXPECT_EQ(parse_cursor("1700000000:42"), (PageCursor{1700000000, 42}));
  EXPECT_EQ(parse_cursor("-5:3"), (PageCursor{-5, 3}));
  for (const char* bad : {"", ":", "1:", ":2", "a:1", "1:2:3", "1 :2", "1:2 ", "99999999999999999999:1"})
    EXPECT_FALSE(parse_cursor(bad)) << bad;
}

TEST_F(LocalScribesTest, PagesWalkTheListNewestFirst) {
  for (int i = 0; i < 5; ++i) add("Visit " + std::to_string(i), "text");
  // Two in the same second: the id orders them, as in the whole list.
  for (const char* t : {"same a", "same b"}) store.add_entry("alice", t, t, std::nullopt).value();
  std::vector<int64_t> whole;
  const auto entries = store.get_entries("alice").value();
  for (const auto& e : entries) whole.push_back(e.id);

  std::vector<int64_t> walked;
  std::optional<PageCursor> after;
  std::vector<size_t> sizes;
  do {
    auto p = page(store, {.after = after, .limit = 3});
    EXPECT_EQ(p.info.total, 7u);
    sizes.push_back(p.ids.size());
    walked.insert(walked.end(), p.ids.begin(), p.ids.end());
    after = p.info.next;
  } while (after);
  EXPECT_EQ(walked, whole);
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 1}));
  // A full last page says so: no next page that would come back empty.
  EXPECT_FALSE(page(store, {.limit = 7}).info.next);
  EXPECT_TRUE(page(store, {.after = PageCursor{0, 0}, .limit = 3}).ids.empty());

  // Writes between pages: a note saved in the cursor's own second, and the cursor's note itself
  // deleted. The walk goes on where it was, with no note twice and none of the others skipped.
  auto first = page(store, {.limit = 3});
  const auto cursor_note = first.ids.back();
  const auto newer = store.add_entry("alice", "same c", "same c", std::nullopt).value();
  ASSERT_TRUE(store.delete_entry("alice", cursor_note));
  walked = first.ids;
  after = first.info.next;
  while (after) {
    auto p = page(store, {.after = after, .limit = 3});
    EXPECT_EQ(p.info.total, 7u);
    walked.insert(walked.end(), p.ids.begin(), p.ids.end());
    after = p.info.next;
  }
  EXPECT_EQ(walked, whole);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), newer), 0);
}

TEST_F(LocalScribesTest, SearchMatchesTitleAndContentInAnyCase) {
  const auto knee = add("Knee review", "Plan: rest and ice");
  const auto chest = add("Chest pain", "ECG normal. Knee fine.");
  const auto german = add("Ärztliche Übergabe", "Straße");
  add("Unrelated", "nothing here");
  unlock("pass_word1");
  const auto locked_by_other = add("Knee, other password", "knee");
  passwords.lock_session("alice");
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"  KNEE ", {chest, knee}},     // trimmed; the locked note never matches
      {"review plan", {knee}},        // across title and content, as the page joins them
      {"ärztliche", {german}},        // lower-cased beyond ASCII
      {"ÜBERGABE", {german}},
      {"straße", {german}},
      {"nope", {}},
  };
  for (const auto& c : cases) {
    auto p = page(store, {.limit = 10, .query = c.query});
    EXPECT_EQ(p.ids, c.ids) << c.query;
    EXPECT_EQ(p.info.total, c.ids.size()) << c.query;
  }
  (void)locked_by_other;
  // Pages of a search: the total counts every match, the cursor goes on from the last one.
  auto first = page(store, {.limit = 1, .query = "knee"});
  EXPECT_EQ(first.ids, std::vector<int64_t>{chest});
  EXPECT_EQ(first.info.total, 2u);
  ASSERT_TRUE(first.info.next);
  auto second = page(store, {.after = first.info.next, .limit = 1, .query = "knee"});
  EXPECT_EQ(second.ids, std::vector<int64_t>{knee});
  EXPECT_FALSE(second.info.next);

  // Typing on looks only among the last search's matches; a write, or the session's password,
  // makes the next search read every note again.
  EXPECT_EQ(page(store, {.limit = 10, .query = "knee f"}).ids, std::vector<int64_t>{chest});
  EXPECT_EQ(page(store, {.limit = 10, .query = "knee"}).ids, (std::vector<int64_t>{chest, knee}));
  const auto brace = add("Knee brace", "fitted");
  EXPECT_EQ(page(store, {.limit = 10, .query = "knee"}).ids, (std::vector<int64_t>{brace, chest, knee}));
  EXPECT_EQ(page(store, {.limit = 10, .query = "knee b"}).ids, std::vector<int64_t>{brace});
  unlock("pass_word1");
  EXPECT_EQ(page(store, {.limit = 10, .query = "knee"}).ids, (std::vector<int64_t>{brace, locked_by_other, chest, knee}));
}

TEST_F(LocalScribesTest, ChangesSinceAPageNameWhatChanged) {
  const auto a = add("a", "a");
  const auto b = add("b", "b");
  auto changes = [&](const std::string& since) {
    std::vector<std::pair<int64_t, std::string>> notes;
    auto info = store.visit_changes("alice", since, [&](const LocalScribeView& v) {
      notes.emplace_back(v.id, std::string(v.content));
    }).value();
    return std::pair{info, notes};
  };
  std::string version = page(store, {.limit = 1}).info.version;

  auto [same, none] = changes(version);
  EXPECT_FALSE(same.reset);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(same.removed.empty());
  EXPECT_EQ(same.version, version);
  EXPECT_EQ(same.total, 2u);

  const auto c = add("c", "c");
  ASSERT_TRUE(store.update_entry("alice", a, "a", "edited"));
  ASSERT_TRUE(store.delete_entry("alice", b));
  ASSERT_TRUE(store.delete_entry("alice", 999));  // nothing deleted, nothing to tell
  auto [after, notes] = changes(version);
  EXPECT_FALSE(after.reset);
  EXPECT_EQ(notes, (std::vector<std::pair<int64_t, std::string>>{{c, "c"}, {a, "edited"}}));
  EXPECT_EQ(after.removed, std::vector<int64_t>{b});
  EXPECT_EQ(after.total, 2u);
  EXPECT_NE(after.version, version);
  EXPECT_TRUE(changes(after.version).second.empty());

  // What this connection cannot vouch for reads the pages again.
  Raw(db_path).insert(1'800'000'000, "Other writer", "plain");
  EXPECT_TRUE(changes(after.version).first.reset);
  version = page(store, {.limit = 1}).info.version;
  ASSERT_TRUE(store.delete_all_for_user("alice"));
  EXPECT_TRUE(changes(version).first.reset);
  for (const char* bad : {"", "x", "1", "1.2.3"}) EXPECT_TRUE(changes(bad).first.reset) << bad;
}

// Every note the store answered for is there after the process is killed the next moment: the
// commit is synced to the write-ahead journal before add_entry returns.
TEST_F(LocalScribesTest, AcknowledgedNotesSurviveAKill) {
  ASSERT_TRUE(store.get_entries("alice"));
  EXPECT_EQ(Raw(db_path).text("PRAGMA journal_mode"), "wal");
  // No connection crosses the fork: the child opens its own, as another run of the program would.
  store.close_user("alice");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto writer = LocalScribesManager::create({dir.path(), passwords, &clock});
    if (!writer) ::_exit(1);
    for (int i = 0;; ++i) {
      auto id = (*writer)->add_entry("alice", "Note " + std::to_string(i), std::string(1500, 'x'), std::nullopt);
      if (!id) ::_exit(1);
      const int64_t acknowledged = *id;
      if (::write(fds[1], &acknowledged, sizeof acknowledged) != sizeof acknowledged) ::_exit(1);
    }
  }
  ::close(fds[1]);
  std::vector<int64_t> acknowledged;
  int64_t id = 0;
  while (acknowledged.size() < 200 && ::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.push_back(id);
  ::kill(child, SIGKILL);
  // What the pipe still holds was acknowledged too.
  while (::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.push_back(id);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acknowledged.size(), 200u);

  std::set<int64_t> listed;
  const auto entries = store.get_entries("alice").value();
  for (const auto& e : entries) listed.insert(e.id);
  for (const auto a : acknowledged) EXPECT_TRUE(listed.contains(a)) << "note " << a << " lost";
}

}  // namespace
}  // namespace corvale::local_scribes
