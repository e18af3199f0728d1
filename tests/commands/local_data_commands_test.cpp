// The offline-password and local-notes commands through the real bridge, with the keychain and
// managers installed the way the setup step installs them.
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "identity/local_scribes.h"
#include "identity/offline_password.h"
#include "identity/user_session.h"
#include "native/secret_store.h"
#include "security/master_key.h"
#include "security/master_key_setup.h"
#include "support/test_app.h"

namespace corvale {
namespace {

using corvale::local_scribes::LocalScribesManager;
using corvale::offline_password::OfflinePasswordManager;
using corvale::user_session::UserSession;
using nlohmann::json;

// Puts back the process-wide master-key provider that install() replaces.
struct ProviderGuard {
  // The initialiser reads the provider at the moment the guard is built, so each test declares the
  // guard before its TestApp, whose setup step installs another one. Locals go in reverse order,
  // so the app is gone before the old provider comes back.
  std::shared_ptr<crypto::MasterKeyProvider> previous = crypto::installed_master_key_provider();
  ~ProviderGuard() { crypto::install_master_key_provider(previous); }
};

// Signing in takes two steps: the transition yields a ticket, and commit_login takes that ticket
// with the user name. If no ticket is given, its error is returned and no login is committed.
Result<> sign_in(UserSession& session, std::string_view user) {
  auto ticket = session.begin_auth_transition();
  if (!ticket) return std::unexpected(ticket.error());
  return session.commit_login(*ticket, user);
}

// Both lambdas copy signed_in because they run after this function has returned, when the
// parameter no longer exists. Any error returned by the inner one is the result of the setup step.
testing::TestAppOptions local_data_app(bool signed_in) {
  testing::TestAppOptions o;
  o.bridge = true;
  o.configure = [signed_in](host::Builder& b) {
    b.setup([signed_in](host::App& app) -> Result<> {
      master_key_setup::install(app);
      auto dir = app.data_dir();
      if (!dir) return std::unexpected(dir.error());
      OfflinePasswordManager passwords;
      // The manager handed over here and the one managed below are copies of the same object. The
      // tests rely on the copies sharing their state: a lock made through the password commands
      // must show up when the notes are listed.
      auto scribes = LocalScribesManager::create({*dir, passwords});
      if (!scribes) return std::unexpected(scribes.error());
      auto session = std::make_shared<UserSession>();
      if (signed_in)
        if (auto r = sign_in(*session, "alice"); !r) return r;
      app.manage(std::move(*scribes));
      app.manage(session);
      app.manage(std::make_shared<OfflinePasswordManager>(passwords));
      return {};
    });
  };
  return o;
}

// A file that cannot be opened gives an empty string rather than an error. The caller searches the
// text for a substring, so a missing file still fails its check.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the column as it lies on disk, past the manager that would open it. Read-only mode does
// not create a missing database, so a wrong path, like an unknown id, comes back as an empty
// string and fails the caller's prefix check.
std::string stored_title(const std::filesystem::path& db_path, int64_t id) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT title FROM local_scribes WHERE id = ?1", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, id);
    if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  // SQLite usually hands back a handle even when opening fails, so the close stands outside the
  // branch. Closing a null handle does nothing.
  sqlite3_close(db);
  return out;
}

// The prefix keeps an unexpected success from matching an expected message, and the dumped answer
// then shows up in the failure output.
std::string error_of(const Result<json>& r) { return r ? "success: " + r->dump() : r.error().message; }

TEST(LocalDataCommands, PasswordRulesSetupLockAndLockedNotes) {
  ProviderGuard guard;
  testing::TestApp t(local_data_app(true));
  auto c = t.client();

  // Each attempt breaks one rule at a time: eight letters lack a number, and seven letters with a
  // 1 lack a symbol. The underscore in the password accepted afterwards counts as the symbol.
  EXPECT_EQ(error_of(c.invoke("setup_offline_password", {{"password", "abcdefgh"}, {"passwordConfirm", "abcdefgh"}})),
            "Password must contain at least one number");
  EXPECT_EQ(error_of(c.invoke("setup_offline_password", {{"password", "abcdefg1"}, {"passwordConfirm", "abcdefg1"}})),
            "Password must contain at least one symbol");
  auto setup = c.invoke("setup_offline_password", {{"password", "abc_defg1"}, {"passwordConfirm", "abc_defg1"}});
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(*setup, nullptr);
  // Setting a password leaves the session unlocked, so the note added below can be sealed without
  // a separate unlock.
  EXPECT_EQ(c.invoke("get_offline_password_status").value(), (json{{"is_set", true}, {"is_unlocked", true}}));
  const auto user_dir = t.data_dir() / "users" / "alice";
  // The text fixes the Argon2id parameters (19456 KiB of memory, two passes, one lane) as well as
  // the spacing of the stored JSON, so a change to either must be made here too.
  EXPECT_NE(read_file(user_dir / "offline_password.json").find("\"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$"),
            std::string::npos);

  auto id = c.invoke("add_local_scribe", {{"title", "Visit"}, {"content", "Chest pain"}, {"templateName", "SOAP"}});
  ASSERT_TRUE(id && id->is_number_integer()) << error_of(id);
  EXPECT_TRUE(stored_title(user_dir / "local_scribes.db", id->get<int64_t>()).starts_with("v2:"));
  // The keychain of the simulated platform now holds the installation's master key.
  auto keychain = t.app().try_state<native::SimSecretStore>();
  ASSERT_TRUE(keychain);
  // A missing entry reads as an empty string of size 0, so the length check also proves that the
  // key was stored.
  EXPECT_EQ(keychain->value(crypto::kKeychainService, crypto::kKeychainAccount).value_or("").size(), 44u);

  // Locking keeps the password set, and listing still succeeds. The title and content turn into
  // placeholders, while the template name stays readable.
  ASSERT_TRUE(c.invoke("lock_offline_session"));
  EXPECT_EQ(c.invoke("get_offline_password_status").value(), (json{{"is_set", true}, {"is_unlocked", false}}));
  auto listed = c.invoke("get_local_scribes", {{"expectedUserId", "alice"}});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  const auto& note = (*listed)[0];
  EXPECT_EQ(note["id"], *id);
  EXPECT_EQ(note["title"], "[🔒 Locked - password required]");
  EXPECT_EQ(note["content"], "[🔒 Locked - password required]");
  EXPECT_EQ(note["template_name"], "SOAP");
  EXPECT_EQ(note["decrypt_status"], "locked");

  // update checks the user on the main thread and requires the expected user.
  EXPECT_EQ(error_of(c.invoke("update_local_scribe", {{"id", *id}, {"title", "x"}, {"content", "y"}})),
            "invalid args `expectedUserId` for command `update_local_scribe`: command update_local_scribe missing "
            "required key expectedUserId");
  // With the expected user supplied the call gets past the argument check, and the refusal now
  // comes from the locked note itself.
  EXPECT_EQ(error_of(c.invoke("update_local_scribe",
                              {{"id", *id}, {"title", "x"}, {"content", "y"}, {"expectedUserId", "alice"}})),
            "Unlock this note before editing it");

  // The real creation time is kept for the delete at the end. A correct id with the wrong time, 1,
  // must remove nothing, which the list of one note then confirms.
  const int64_t created = note["created"].get<int64_t>();
  EXPECT_EQ(error_of(c.invoke("delete_local_scribe", {{"id", *id}, {"created", 1}})),
            "Local scribe did not match id and created");
  EXPECT_EQ(c.invoke("get_local_scribes").value().size(), 1u);

  // Unlocked again, the note opens and can be deleted by id and creation time.
  ASSERT_TRUE(c.invoke("unlock_offline_session", {{"password", "abc_defg1"}}));
  EXPECT_EQ(c.invoke("get_local_scribes").value()[0]["title"], "Visit");
  ASSERT_TRUE(c.invoke("delete_local_scribe", {{"id", *id}, {"created", created}, {"expectedUserId", "alice"}}));
  EXPECT_TRUE(c.invoke("get_local_scribes").value().empty());
}

TEST(LocalDataCommands, ChangeAndResetThroughTheDispatcher) {
  ProviderGuard guard;
  testing::TestApp t(local_data_app(true));
  auto c = t.client();
  ASSERT_TRUE(c.invoke("setup_offline_password", {{"password", "abc_defg1"}, {"passwordConfirm", "abc_defg1"}}));
  ASSERT_TRUE(c.invoke("add_local_scribe", {{"title", "Plan"}, {"content", "Rest"}}));

  // A refused change must leave the old password in force; the next call proves it by using that
  // password successfully.
  EXPECT_EQ(error_of(c.invoke(
                "change_offline_password",
                {{"currentPassword", "wrong_pw1"}, {"newPassword", "new_pass2"}, {"newPasswordConfirm", "new_pass2"}})),
            "Current password is incorrect");
  ASSERT_TRUE(
      c.invoke("change_offline_password",
               {{"currentPassword", "abc_defg1"}, {"newPassword", "new_pass2"}, {"newPasswordConfirm", "new_pass2"}}));
  ASSERT_TRUE(c.invoke("lock_offline_session"));
  // The session is locked again first, so these two unlocks show which password is accepted after
  // the change: the old one no longer, the new one from now on.
  EXPECT_EQ(error_of(c.invoke("unlock_offline_session", {{"password", "abc_defg1"}})), "Invalid password");
  ASSERT_TRUE(c.invoke("unlock_offline_session", {{"password", "new_pass2"}}));
  EXPECT_EQ(c.invoke("get_local_scribes").value()[0]["content"], "Rest");  // re-sealed with the new password

  // The reset drops the password and the notes together, so the status falls back to unset and the
  // list is empty.
  ASSERT_TRUE(c.invoke("reset_offline_data"));
  EXPECT_EQ(c.invoke("get_offline_password_status").value(), (json{{"is_set", false}, {"is_unlocked", false}}));
  EXPECT_TRUE(c.invoke("get_local_scribes").value().empty());
}

TEST(LocalDataCommands, SignedOutAndMissingStateAreRefused) {
  ProviderGuard guard;
  testing::TestApp t(local_data_app(false));
  auto c = t.client();
  // The arguments have the types each command asks for, including the expectedUserId that update
  // requires, so the refusal has to come from the user check. The one-letter passwords show that
  // this check also runs before the password rules.
  const std::pair<const char*, json> calls[] = {
      {"get_offline_password_status", nullptr},
      {"setup_offline_password", {{"password", "abc_defg1"}, {"passwordConfirm", "abc_defg1"}}},
      {"unlock_offline_session", {{"password", "abc_defg1"}}},
      {"lock_offline_session", nullptr},
      {"change_offline_password", {{"currentPassword", "a"}, {"newPassword", "b"}, {"newPasswordConfirm", "b"}}},
      {"reset_offline_data", nullptr},
      {"get_local_scribes", nullptr},
      {"add_local_scribe", {{"title", "t"}, {"content", "c"}}},
      {"update_local_scribe", {{"id", 1}, {"title", "t"}, {"content", "c"}, {"expectedUserId", "alice"}}},
      {"delete_local_scribe", {{"id", 1}, {"expectedUserId", "alice"}}},
  };
  for (const auto& [cmd, args] : calls) EXPECT_EQ(error_of(c.invoke(cmd, args)), "No user logged in") << cmd;

  // Argument types are checked before the body runs.
  EXPECT_EQ(error_of(c.invoke("delete_local_scribe", {{"id", "7"}}))
                .rfind("invalid args `id` for command `delete_local_scribe`: invalid type:", 0),
            0u);

  // Without the managers of the setup step the commands name what is missing.
  testing::TestApp bare({.bridge = true});
  // This second app has no setup step, so no manager is registered. Only the command name is
  // looked for in the message, which leaves the rest of its wording free.
  auto r = bare.client().invoke("lock_offline_session");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("lock_offline_session"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace corvale
