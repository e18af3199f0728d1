/*
 * Exercises the offline password commands, from the JSON text of the password file to two setups
 * racing for one user. The text form is tested by itself; the fixture cases call the command
 * functions directly on a temporary data directory. Two states are compared as they go: what the
 * file on disk records (is_set) and what the OfflinePasswordManager holds in memory (is_unlocked).
 * The scribes manager is built on the same password manager, so a change or reset of the password
 * is also checked against stored notes.
 */
#include "commands/offline_password.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/signed_in_user.h"
#include "support/master_key.h"

namespace corvale::commands::offline_password {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened comes
// back as an empty string, not as a failure.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OfflinePasswordFile, TextFormAndReading) {
  // The salt is raw bytes, written as a JSON array of numbers; 255 is the largest value an element
  // may have.
  PasswordConfigStorage storage{OfflinePasswordConfig{"$argon2id$v=19$m=19456,t=2,p=1$abc$def", {1, 255}, 1700000000}};
  EXPECT_EQ(serialize_password_config(storage).value(),
            "{\n"
            "  \"config\": {\n"
            "    \"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$abc$def\",\n"
            "    \"password_salt\": [\n"
            "      1,\n"
            "      255\n"
            "    ],\n"
            "    \"created_at\": 1700000000\n"
            "  }\n"
            "}");
  // An unset password is written as an explicit null. Reading is more lenient: a missing key and a
  // null both give an empty config.
  EXPECT_EQ(serialize_password_config({}).value(), "{\n  \"config\": null\n}");
  EXPECT_EQ(parse_password_config(serialize_password_config(storage).value()).value().config, storage.config);

  EXPECT_FALSE(parse_password_config("{}").value().config);
  EXPECT_FALSE(parse_password_config(R"({"config": null})").value().config);
  // Key order is free and unknown keys are skipped, even when they repeat a key inside themselves.
  // Only repeats of the known keys are refused, as the list below shows.
  auto reordered = parse_password_config(
      R"({"extra": {"x": 1, "x": 2}, "config": {"created_at": 5, "password_salt": [], "password_hash": "h", "more": 1}})");
  ASSERT_TRUE(reordered) << reordered.error().message;
  EXPECT_EQ(reordered->config->created_at, 5);

  // Each text breaks one rule: a missing field, a fractional time, salt elements just outside 0 to
  // 255, a wrong type, a repeated known key, a config that is neither object nor null, a top level
  // that is not an object, and text that is cut short.
  for (std::string bad : {
           R"({"config": {"password_hash": "h", "password_salt": []}})",
           R"({"config": {"password_hash": "h", "password_salt": [], "created_at": 1.5}})",
           R"({"config": {"password_hash": "h", "password_salt": [256], "created_at": 1}})",
           R"({"config": {"password_hash": "h", "password_salt": [-1], "created_at": 1}})",
           R"({"config": {"password_hash": 3, "password_salt": [], "created_at": 1}})",
           R"({"config": {"password_hash": "h", "password_hash": "i", "password_salt": [], "created_at": 1}})",
           R"({"config": null, "config": null})",
           R"({"config": "yes"})",
           R"([])",
           R"({"config": )",
       })
    EXPECT_FALSE(parse_password_config(bad)) << bad;
}

// Member order matters here: members are built from top to bottom and destroyed in reverse. The
// scribes manager needs the data path and the password manager to exist first, and scribes is only
// a reference into made.
class OfflinePasswordCommands : public ::testing::Test {
 protected:
  testing::ScopedMasterKey master_key;
  testing::TempDir dir;
  fs::path data = dir.path();
  OfflinePasswordManager passwords;
  std::shared_ptr<LocalScribesManager> made = LocalScribesManager::create({data, passwords}).value();
  LocalScribesManager& scribes = *made;
  fakes::SignedInUser session;
  // Fixed to alice's folder; it does not follow session.user when a case switches to another user.
  fs::path file = data / "users" / "alice" / "offline_password.json";

  void SetUp() override { session.user = "alice"; }
  // Unwraps the result, so it suits only cases where the read must succeed. Cases that expect an
  // error call the command directly.
  PasswordStatus status() { return get_offline_password_status(data, passwords, session).value(); }
  // Success becomes an empty string, so comparing with "" asserts that the command worked and
  // prints its message when it did not.
  std::string error_of(const Result<>& r) { return r ? "" : r.error().message; }
};

TEST_F(OfflinePasswordCommands, NobodySignedIn) {
  session.user.reset();
  const std::string want = "No user logged in";
  EXPECT_EQ(get_offline_password_status(data, passwords, session).error().message, want);
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "abc_defg1", "abc_defg1")), want);
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "abc_defg1")), want);
  EXPECT_EQ(error_of(lock_offline_session(passwords, session)), want);
  // The new password "b" would also break the length rule, so this answer shows that the sign-in
  // check comes first.
  EXPECT_EQ(error_of(change_offline_password(data, passwords, scribes, session, "a", "b", "b")), want);
  EXPECT_EQ(error_of(reset_offline_data(data, scribes, passwords, session)), want);
  EXPECT_FALSE(fs::exists(data / "users" / "alice"));
}

TEST_F(OfflinePasswordCommands, SetupUnlockLockAndRestart) {
  EXPECT_EQ(status(), (PasswordStatus{false, false}));
  // Asking for the status has already created the user's folder, which is why the case without a
  // user checks that no such folder appears.
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_EQ(error_of(lock_offline_session(passwords, session)), "");
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "abc_defg1")), "No offline password set");

  // Eight letters satisfy the length rule but contain neither number nor symbol; the number is the
  // one reported, so it is checked before the symbol.
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "abcdefgh", "abcdefgh")),
            "Password must contain at least one number");
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "abcdefg1", "abcdefg1")),
            "Password must contain at least one symbol");
  // Both values are too short as well, so the comparison of the two entries comes before the
  // strength rules.
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "short", "other")), "Passwords do not match");
  EXPECT_FALSE(fs::exists(file));
  // A successful setup also unlocks the session, with no separate unlock call.
  ASSERT_EQ(error_of(setup_offline_password(data, passwords, session, "abc_defg1", "abc_defg1")), "");
  EXPECT_EQ(status(), (PasswordStatus{true, true}));
  EXPECT_EQ(to_json(status()).dump(), R"({"is_set":true,"is_unlocked":true})");
  EXPECT_NE(slurp(file).find("\"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos);
  // The file holds a password hash, so its mode must be exactly 0600: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "xyz_defg1", "xyz_defg1")),
            "Offline password already set. Use change password or reset.");

  ASSERT_EQ(error_of(lock_offline_session(passwords, session)), "");
  EXPECT_EQ(status(), (PasswordStatus{true, false}));
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "abc_defg2")), "Invalid password");
  ASSERT_EQ(error_of(unlock_offline_session(data, passwords, session, "abc_defg1")), "");
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "abc_defg2")), "Invalid password");
  EXPECT_TRUE(status().is_unlocked);  // a failed unlock keeps the session

  // A fresh manager on the same directory stands for a restart: the file still says a password is
  // set, but the unlocked state lived only in the old manager's memory.
  OfflinePasswordManager after_restart;
  EXPECT_EQ(get_offline_password_status(data, after_restart, session).value(), (PasswordStatus{true, false}));
  session.user = "bob";
  EXPECT_EQ(status(), (PasswordStatus{false, false}));  // per user
}

TEST_F(OfflinePasswordCommands, ChangeKeepsNotesReadable) {
  ASSERT_EQ(error_of(setup_offline_password(data, passwords, session, "old_pass1", "old_pass1")), "");
  auto note = scribes.add_entry("alice", "Title", "Sealed under the old password", std::nullopt).value();
  // Locked so that the change has to work from the current password passed to it, not from one
  // already held in memory.
  passwords.lock_session("alice");
  const std::string before = slurp(file);

  EXPECT_EQ(error_of(change_offline_password(data, passwords, scribes, session, "wrong_1!", "new_pass2", "new_pass2")),
            "Current password is incorrect");
  EXPECT_EQ(slurp(file), before);
  EXPECT_FALSE(status().is_unlocked);
  EXPECT_EQ(error_of(change_offline_password(data, passwords, scribes, session, "old_pass1", "new_pass2", "new_pass3")),
            "New passwords do not match");
  EXPECT_EQ(slurp(file), before);
  EXPECT_TRUE(status().is_unlocked);  // the verified current password stays unlocked
  // "newpass" has seven characters and also lacks a number and a symbol; length is reported, so it
  // is the first of the strength rules.
  EXPECT_EQ(error_of(change_offline_password(data, passwords, scribes, session, "old_pass1", "newpass", "newpass")),
            "Password must be at least 8 characters");

  ASSERT_EQ(error_of(change_offline_password(data, passwords, scribes, session, "old_pass1", "new_pass2", "new_pass2")),
            "");
  // The held password must move to the new one together with the file, or the note read next could
  // not be opened without another unlock.
  EXPECT_EQ(passwords.get_session_password("alice"), std::optional<std::string>("new_pass2"));
  auto entries = scribes.get_entries("alice").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, note);
  EXPECT_EQ(entries[0].content, "Sealed under the old password");
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "old_pass1")), "Invalid password");
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "new_pass2")), "");
}

TEST_F(OfflinePasswordCommands, FailedChangeChangesNothing) {
  ASSERT_EQ(error_of(setup_offline_password(data, passwords, session, "old_pass1", "old_pass1")), "");
  ASSERT_TRUE(scribes.add_entry("alice", "Title", "Content", std::nullopt));
  const std::string before = slurp(file);
  // Replaces the function that writes the config, so the change fails at the moment it would store
  // the new hash.
  set_config_writer([](const fs::path& path, std::string_view, mode_t) -> Result<> {
    return fail("Failed to write {}: No space left on device", path.string());
  });
  auto r = change_offline_password(data, passwords, scribes, session, "old_pass1", "new_pass2", "new_pass2");
  // Restored before the ASSERT below, which leaves the test at once on failure and would otherwise
  // keep the failing writer in place for later cases.
  set_config_writer(nullptr);
  ASSERT_FALSE(r);
  // The writer's message names the full path; the command's answer says only "config" and keeps
  // the reason after it.
  EXPECT_EQ(r.error().message, "Failed to write config: No space left on device");
  EXPECT_EQ(slurp(file), before);
  // The old password must still open both the session and the note: a note left sealed under the
  // new password would be unreadable, because the file still holds the old hash.
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, "old_pass1")), "");
  EXPECT_EQ(scribes.get_entries("alice").value()[0].content, "Content");
}

TEST_F(OfflinePasswordCommands, ResetRemovesNotesLegacyDataAndPassword) {
  EXPECT_EQ(error_of(reset_offline_data(data, scribes, passwords, session)), "");  // nothing set: still fine
  // Reset does not delete the file; it writes a null config, even when no password was ever set.
  EXPECT_EQ(slurp(file), "{\n  \"config\": null\n}");

  ASSERT_EQ(error_of(setup_offline_password(data, passwords, session, "abc_defg1", "abc_defg1")), "");
  ASSERT_TRUE(scribes.add_entry("alice", "t", "c", std::nullopt));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // reset runs.
  std::ofstream(file.parent_path() / "history.db") << "legacy";
  fs::create_directories(file.parent_path() / "recordings");
  ASSERT_EQ(error_of(reset_offline_data(data, scribes, passwords, session)), "");
  EXPECT_EQ(status(), (PasswordStatus{false, false}));
  EXPECT_TRUE(scribes.get_entries("alice").value().empty());
  EXPECT_FALSE(fs::exists(file.parent_path() / "history.db"));
  EXPECT_FALSE(fs::exists(file.parent_path() / "recordings"));
  EXPECT_EQ(error_of(setup_offline_password(data, passwords, session, "abc_defg1", "abc_defg1")), "");
}

TEST_F(OfflinePasswordCommands, CorruptFileFailsAllButLockAndReset) {
  // Opening an output stream does not create missing folders, so the user's folder has to be made
  // first.
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"config\": {\"password_hash\": \"x\"";
  auto starts = [](const std::string& m) { return m.starts_with("Failed to parse config: "); };
  EXPECT_TRUE(starts(get_offline_password_status(data, passwords, session).error().message));
  EXPECT_TRUE(starts(error_of(setup_offline_password(data, passwords, session, "abc_defg1", "abc_defg1"))));
  EXPECT_TRUE(starts(error_of(unlock_offline_session(data, passwords, session, "abc_defg1"))));
  EXPECT_TRUE(starts(error_of(change_offline_password(data, passwords, scribes, session, "a", "b", "b"))));
  // Locking takes no data directory and touches only memory, so a broken file cannot stop it.
  EXPECT_EQ(error_of(lock_offline_session(passwords, session)), "");
  // Reset replaces the file whatever it contains, which makes it the way out of a corrupt config:
  // the status below reads normally again.
  EXPECT_EQ(error_of(reset_offline_data(data, scribes, passwords, session)), "");
  EXPECT_EQ(status(), (PasswordStatus{false, false}));

  // A stored value that is not a PHC string.
  std::ofstream(file) << R"({"config": {"password_hash": "plain", "password_salt": [], "created_at": 1}})";
  // This file parses as a config, so the failure comes later, when the stored hash is read for
  // verification, and carries a different prefix.
  EXPECT_TRUE(
      error_of(unlock_offline_session(data, passwords, session, "abc_defg1")).starts_with("Failed to parse hash: "));
}

TEST_F(OfflinePasswordCommands, ConcurrentSetupsOfOneUserDoNotInterleave) {
  // Each thread writes only its own element and both are joined before the reads, so the array
  // needs no lock.
  std::string results[2];
  std::thread t1(
      [&] { results[0] = error_of(setup_offline_password(data, passwords, session, "one_pass1", "one_pass1")); });
  std::thread t2(
      [&] { results[1] = error_of(setup_offline_password(data, passwords, session, "two_pass2", "two_pass2")); });
  t1.join();
  t2.join();
  const std::string already = "Offline password already set. Use change password or reset.";
  // Either thread may win, but exactly one must: the loser has to see the winner's finished file
  // and be refused.
  EXPECT_TRUE((results[0].empty() && results[1] == already) || (results[1].empty() && results[0] == already))
      << results[0] << " | " << results[1];
  // The winner's password is whatever the manager now holds. If one thread's file were paired with
  // the other's session, this unlock would fail.
  auto held = passwords.get_session_password("alice").value();
  EXPECT_EQ(error_of(unlock_offline_session(data, passwords, session, held)), "");  // the file matches the session
}

}  // namespace
}  // namespace corvale::commands::offline_password
