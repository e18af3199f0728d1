/*
 * Checks the local-notes commands by calling them directly, without the dispatcher, against real
 * managers on a temporary folder and a fake session. Tests sign in by setting the session's user,
 * add notes through the commands and compare the answers with each other and with rows read or
 * written straight through SQLite. The records that get_local_scribes returns, turned into JSON by
 * to_json, are the yardstick for the functions that answer in ready-made text: the whole list, its
 * pages and the changes since a version.
 */
#include "commands/local_scribes.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/offline_password.h"
#include "host/ipc.h"
#include "support/signed_in_user.h"
#include "support/master_key.h"

namespace corvale::commands::local_scribes {
namespace {

namespace fs = std::filesystem;
using corvale::offline_password::OfflinePasswordManager;

class LocalScribesCommands : public ::testing::Test {
 protected:
  // Members are built in the order they stand: the notes manager needs the folder and the password
  // manager, so both come before it. Destruction runs the other way, so the manager is gone before
  // its folder.
  testing::ScopedMasterKey master_key;
  testing::TempDir dir;
  OfflinePasswordManager passwords;
  // A failed create makes value() throw, which fails the test before its body runs.
  std::shared_ptr<LocalScribesManager> made = LocalScribesManager::create({dir.path(), passwords}).value();
  LocalScribesManager& scribes = *made;
  fakes::SignedInUser session;

  // Returns the content as stored, without opening it. The path is fixed to alice, the user these
  // tests sign in, and an id without a row gives an empty string.
  std::string stored_content(int64_t id) {
    sqlite3* db;
    sqlite3_open((dir.path() / "users" / "alice" / "local_scribes.db").c_str(), &db);
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db, "SELECT content FROM local_scribes WHERE id = ?1", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, id);
    // The pointer from sqlite3_column_text dies with the statement, so the text is copied into the
    // string before the finalize.
    std::string out = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(LocalScribesCommands, UserChecks) {
  const std::optional<std::string> none;
  // Without a user the answer is the same whether or not an expected user is named, so the
  // signed-in check comes before the comparison. Update takes the expected user as a must, hence
  // its single call after the loop.
  for (const auto& expected : {none, std::optional<std::string>("alice")}) {
    EXPECT_EQ(get_local_scribes(scribes, session, expected).error().message, "No user logged in");
    EXPECT_EQ(add_local_scribe(scribes, session, "t", "c", none, expected).error().message, "No user logged in");
    EXPECT_EQ(delete_local_scribe(scribes, session, 1, std::nullopt, expected).error().message, "No user logged in");
  }
  EXPECT_EQ(update_local_scribe(scribes, session, 1, "t", "c", "alice").error().message, "No user logged in");

  session.user = "alice";
  // The names are compared exactly: an empty string is not taken as "no expectation", and a
  // trailing space is not trimmed away.
  for (const std::string other : {"bob", "", "alice "}) {
    EXPECT_EQ(get_local_scribes(scribes, session, other).error().message, "Active user does not match expected user");
    EXPECT_EQ(add_local_scribe(scribes, session, "t", "c", none, other).error().message,
              "Active user does not match expected user");
    EXPECT_EQ(update_local_scribe(scribes, session, 1, "t", "c", other).error().message,
              "Active user does not match expected user");
    EXPECT_EQ(delete_local_scribe(scribes, session, 1, std::nullopt, other).error().message,
              "Active user does not match expected user");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "users" / "alice"));  // the store was not touched
  EXPECT_EQ(verified_user(session, "alice").value(), "alice");
}

TEST_F(LocalScribesCommands, LockedNoteListsAsPlaceholderAndRefusesEdits) {
  session.user = "alice";
  // Setup must come before the add: it leaves the session unlocked with a password, and the note
  // is then stored in the "v2:" form that the lock below closes.
  ASSERT_TRUE(offline_password::setup_offline_password(dir.path(), passwords, session, "abc_defg1", "abc_defg1"));
  auto id = add_local_scribe(scribes, session, "Visit", "Chest pain", std::string("SOAP"), std::nullopt).value();
  EXPECT_TRUE(stored_content(id).starts_with("v2:"));
  ASSERT_TRUE(offline_password::lock_offline_session(passwords, session));

  auto entries = get_local_scribes(scribes, session, std::nullopt).value();
  ASSERT_EQ(entries.size(), 1u);
  auto json = to_json(entries[0]);
  EXPECT_EQ(json["id"], id);
  EXPECT_EQ(json["title"], "[🔒 Locked - password required]");
  EXPECT_EQ(json["content"], "[🔒 Locked - password required]");
  EXPECT_EQ(json["template_name"], "SOAP");
  EXPECT_EQ(json["decrypt_status"], "locked");
  // The keys must come out in the order they were inserted. A plain nlohmann::json object would
  // sort them and put "content" first, so this fails if to_json changes to that type.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "title", "content", "template_name", "decrypt_status"}));

  EXPECT_EQ(update_local_scribe(scribes, session, id, "x", "y", "alice").error().message,
            "Unlock this note before editing it");
  // An id that does not exist gets the lookup error and not the lock message, so the row is looked
  // for before the lock is considered.
  EXPECT_EQ(update_local_scribe(scribes, session, id + 100, "x", "y", "alice").error().message,
            "Query returned no rows");

  // Giving a creation time makes the delete strict: a mismatch is refused and the note stays.
  // Without one, deleting an id that does not exist counts as success.
  EXPECT_EQ(delete_local_scribe(scribes, session, id, 1, std::nullopt).error().message,
            "Local scribe did not match id and created");
  EXPECT_EQ(get_local_scribes(scribes, session, "alice").value().size(), 1u);
  EXPECT_TRUE(delete_local_scribe(scribes, session, id + 100, std::nullopt, std::nullopt));
  // The session is still locked here, so deleting a note does not need the password.
  EXPECT_TRUE(delete_local_scribe(scribes, session, id, entries[0].created, "alice"));
  EXPECT_TRUE(get_local_scribes(scribes, session, std::nullopt).value().empty());

  // Still locked, a new note can be added and read back. Its empty title stays empty rather than
  // becoming a placeholder, and the absent template name is answered as null.
  auto untitled = add_local_scribe(scribes, session, "", "", std::nullopt, "alice").value();
  auto listed = get_local_scribes(scribes, session, std::nullopt).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, untitled);
  EXPECT_TRUE(to_json(listed[0])["template_name"].is_null());
  EXPECT_EQ(listed[0].title, "");
}

// The answer is written as text straight from the opened notes; it must be the text the generic
// path (records, a tree, its serialiser) gives, byte for byte, whatever the notes hold.
TEST_F(LocalScribesCommands, ListTextIsTheSerialisedRecords) {
  session.user = "alice";
  for (auto [title, content] : std::vector<std::pair<std::string, std::string>>{
           {"Quote \"and\" back\\slash", "line\nnext\ttab\r\b\f\x01\x1f\x7f end"},
           {"Ünïcode — 👩‍⚕️", "/slashes/ and </script>"},
           {"", ""}})
    ASSERT_TRUE(add_local_scribe(scribes, session, title, content, std::nullopt, std::nullopt));
  // The fourth note carries quotes in its template name, so that field's escaping is checked as
  // well.
  ASSERT_TRUE(add_local_scribe(scribes, session, "t", "c", std::string("SOAP \"x\""), "alice"));
  // Each character that needs a look, and its neighbours that do not, at every place in a run of
  // eight bytes and in the tail after the last whole run.
  size_t added = 4;
  for (const std::string c : {"\"", "\\", "\n", "\x01", "\x1f", " ", "\x7f", "!", "[", "]", "\u00e9", "\u20ac"}) {
    // For a one-byte character each text is 19 bytes long, two runs of eight and a tail of three,
    // and k moves the character through all 19 places. Twelve characters at 19 places add 228
    // notes, which brings the count to 232.
    for (size_t k = 0; k < 19; ++k) {
      const std::string text = std::string(k, 'a') + c + std::string(18 - k, 'b');
      ASSERT_TRUE(add_local_scribe(scribes, session, text, text, std::nullopt, std::nullopt));
      ++added;
    }
  }
  {
    // Rows an earlier version left: a template name that is not UTF-8, a field that does not open.
    sqlite3* db;
    // Such a row is written with plain SQL, past the commands and their sealing. The cast stores
    // the raw bytes as text without checking their encoding.
    sqlite3_open((dir.path() / "users" / "alice" / "local_scribes.db").c_str(), &db);
    sqlite3_exec(db,
                 "INSERT INTO local_scribes (created, title, content, template_name) VALUES "
                 "(5, 'v1:AAAAAAAAAAAAAAAA:AAAAAAAAAAAAAAAAAAAAAA==', 'v2:x:y', CAST(x'41ff42c0af' AS TEXT))",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // The row above went in behind the manager's back, so alice's store is closed here before it is
  // listed.
  scribes.close_user("alice");

  auto entries = get_local_scribes(scribes, session, std::nullopt).value();
  // The extra one is the inserted row, 233 in all: a note that cannot be opened is still listed,
  // not dropped.
  ASSERT_EQ(entries.size(), added + 1);
  nlohmann::json records = nlohmann::json::array();
  // Turning each record into a plain nlohmann::json sorts its keys, so the expected text has them
  // in alphabetical order, unlike the order to_json gives.
  for (const auto& e : entries) records.push_back(nlohmann::json(to_json(e)));
  // The dump is compact and leaves non-ASCII characters unescaped. The replace handler writes the
  // replacement character for invalid UTF-8, where the default would throw on the inserted
  // template name.
  const auto expected = host::Answer(records).dump(-1, ' ', false, host::Answer::error_handler_t::replace);

  auto text = local_scribes_json(scribes, session, std::nullopt).value();
  EXPECT_EQ(std::string(text.begin(), text.end()), expected);
  EXPECT_EQ(local_scribes_json(scribes, session, "bob").error().message, "Active user does not match expected user");
}

// A page is the whole list's records in the same order and form, with its total, the cursor of
// the next page and a version whose changes the next call answers.
TEST_F(LocalScribesCommands, PagesSearchesAndChangesAnswerAsTheListDoes) {
  EXPECT_EQ(local_scribes_page_json(scribes, session, {}).error().message, "No user logged in");
  session.user = "alice";
  EXPECT_EQ(local_scribes_page_json(scribes, session, {.expected_user_id = "bob"}).error().message,
            "Active user does not match expected user");
  // Odd numbers get "knee", so Visit 1 and Visit 3 match the search below and the other three do
  // not.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(add_local_scribe(scribes, session, "Visit " + std::to_string(i), i % 2 ? "knee" : "chest",
                                 std::nullopt, std::nullopt));
  // A failed call makes value() throw here, so an error ends the test instead of being parsed as
  // an answer.
  auto parse = [](const Result<host::Bytes>& text) {
    return nlohmann::json::parse(std::string(text.value().begin(), text.value().end()));
  };
  nlohmann::json whole = nlohmann::json::array();
  const auto entries = get_local_scribes(scribes, session, std::nullopt).value();
  for (const auto& e : entries) whole.push_back(nlohmann::json(to_json(e)));

  // Five notes at three to a page give records 0 to 2 with a cursor, then 3 and 4 with a null
  // cursor. The total counts all the notes, not those on the page.
  auto first = parse(local_scribes_page_json(scribes, session, {.limit = 3}));
  EXPECT_EQ(first["total"], 5);
  EXPECT_EQ(first["notes"], nlohmann::json(std::vector(whole.begin(), whole.begin() + 3)));
  ASSERT_TRUE(first["next"].is_string());
  auto rest = parse(local_scribes_page_json(scribes, session, {.cursor = first["next"].get<std::string>(), .limit = 3}));
  EXPECT_EQ(rest["notes"], nlohmann::json(std::vector(whole.begin() + 3, whole.end())));
  EXPECT_TRUE(rest["next"].is_null());
  // Limits outside 1..500 are held to it.
  EXPECT_EQ(parse(local_scribes_page_json(scribes, session, {.limit = 0}))["notes"].size(), 1u);
  // A limit of 100000 is lowered to 500, which still covers all five notes.
  EXPECT_EQ(parse(local_scribes_page_json(scribes, session, {.limit = 100000}))["notes"].size(), 5u);
  EXPECT_EQ(local_scribes_page_json(scribes, session, {.cursor = "later"}).error().message, "Invalid cursor");

  // The query is trimmed and matched without regard to case, and the total now counts the matches,
  // 2, instead of all 5.
  auto knee = parse(local_scribes_page_json(scribes, session, {.query = " KNEE "}));
  EXPECT_EQ(knee["total"], 2);
  for (const auto& n : knee["notes"]) EXPECT_EQ(n["content"], "knee");

  // Nothing has been written since the first page was read, so its version must answer with no
  // changes and come back unchanged.
  const auto version = first["version"].get<std::string>();
  auto none = parse(local_scribes_changes_json(scribes, session, version, "alice"));
  EXPECT_EQ(none, (nlohmann::json{{"notes", nlohmann::json::array()}, {"removed", nlohmann::json::array()},
                                  {"reset", false}, {"total", 5}, {"version", version}}));
  const int64_t gone = whole[0]["id"];
  ASSERT_TRUE(delete_local_scribe(scribes, session, gone, std::nullopt, std::nullopt));
  // Asking again from the older version reports the deletion by id alone, and the total drops from
  // 5 to 4.
  auto after = parse(local_scribes_changes_json(scribes, session, version, std::nullopt));
  EXPECT_EQ(after["removed"], nlohmann::json::array({gone}));
  EXPECT_EQ(after["total"], 4);
  EXPECT_EQ(local_scribes_changes_json(scribes, session, version, "bob").error().message,
            "Active user does not match expected user");
}

}  // namespace
}  // namespace corvale::commands::local_scribes
