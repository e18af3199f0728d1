/*
 * Exercises the offline password manager from its rules up to its sessions. Validation and hash
 * checking are static calls that need no manager; a manager object makes configs, each pairing a
 * salt with an encoded hash, and keeps the unlocked sessions. Unlocking takes a password and such
 * a config, checks one against the other, and on success remembers the password for that user id.
 * Wrong guesses are counted per user against a clock, which the last test moves by hand so that
 * waits pass without sleeping.
 */
#include "identity/offline_password.h"

#include <argon2.h>

#include <gtest/gtest.h>

namespace corvale::offline_password {
namespace {

TEST(OfflinePasswordRules, Table) {
  const std::string ok = "";
  const std::string length = "Password must be at least 8 characters";
  const std::string number = "Password must contain at least one number";
  const std::string symbol = "Password must contain at least one symbol";
  // Where a digit follows a hex escape the literal is split in two, because an escape takes in as
  // many hex digits as follow it: "\xAC1" in one piece would be a single, different escape. A "!"
  // is no hex digit, so those rows need no split.
  const std::pair<std::string, std::string> cases[] = {
      {"abc_de1", length},                                     // seven characters
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9_1", length},  // seven characters in twelve bytes
      {"abc", length},                                         // too short, no digit, no symbol: length first
      {"abcdefgh", number},
      {"abcdefg1", symbol},
      {"abcdef 1", symbol},   // a space is not a symbol
      {"abcdef\t1", symbol},  // nor a tab
      {"abc_defg1", ok},
      {"abcdef-1", ok},
      {"abcdef\xE2\x82\xAC"
       "1",
       ok},  // a currency sign
      {"abcdef\xF0\x9F\x98\x80"
       "1",
       ok},                      // an emoji
      {"abcdefg\xD9\xA3!", ok},  // ARABIC-INDIC DIGIT THREE is a number
      {"abcdefg\xC2\xB2!", ok},  // SUPERSCRIPT TWO
      {"abcdefg\xC2\xBD!", ok},  // VULGAR FRACTION ONE HALF
      {"\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6"
       "1",
       symbol},               // Cyrillic letters are alphabetic
      {"  pass 1 \x01", ok},  // a control character that is not white space
  };
  for (const auto& [password, message] : cases) {
    auto r = OfflinePasswordManager::validate_password(password);
    if (message.empty())
      EXPECT_TRUE(r) << password << ": " << r.error().message;
    else
      EXPECT_EQ(r ? "" : r.error().message, message) << password;
  }
}

TEST(OfflinePasswordHash, PhcStringAndVerification) {
  OfflinePasswordManager m;
  auto a = m.create_password_config("abc_defg1").value();
  auto b = m.create_password_config("abc_defg1").value();
  // Two configs from one password differ because each gets its own salt; equal hashes would show
  // that two users chose the same password.
  EXPECT_NE(a.password_salt, b.password_salt);
  EXPECT_NE(a.password_hash, b.password_hash);
  EXPECT_EQ(a.password_salt.size(), 32u);
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(a.password_hash.starts_with(prefix));
  // Salt and output are 32 bytes each. In Base64 without padding that is 256 bits at 6 per
  // character, rounded up to 43, and the 1 is the "$" between them.
  EXPECT_EQ(a.password_hash.size(), prefix.size() + 43 + 1 + 43);
  EXPECT_TRUE(OfflinePasswordManager::verify_password("abc_defg1", a.password_hash));
  EXPECT_TRUE(OfflinePasswordManager::verify_password("abc_defg1", b.password_hash));
  EXPECT_EQ(OfflinePasswordManager::verify_password("abc_defg2", a.password_hash).error().message, "Invalid password");
  // Making a config applies the password rules first, so five characters give no hash at all.
  EXPECT_FALSE(m.create_password_config("short"));
}

TEST(OfflinePasswordHash, StoredParametersAreHonoured) {
  const std::string salt = "0123456789abcdef";
  char encoded[256];
  for (auto [type, m_cost] : {std::pair{Argon2_id, 8192u}, {Argon2_i, 4096u}, {Argon2_d, 1024u}}) {
    // One pass, two lanes and a 24-byte output all differ from what the manager writes itself
    // (t=2, p=1, 32 bytes), so verification passes only if it takes type, costs and output length
    // from the stored string.
    ASSERT_EQ(argon2_hash(1, m_cost, 2, "pa55!word", 9, salt.data(), salt.size(), nullptr, 24, encoded, sizeof encoded,
                          type, ARGON2_VERSION_13),
              ARGON2_OK);
    EXPECT_TRUE(OfflinePasswordManager::verify_password("pa55!word", encoded)) << encoded;
    EXPECT_FALSE(OfflinePasswordManager::verify_password("pa55!wore", encoded)) << encoded;
  }
  // The older Argon2 version computes a different hash from the same input, so the version too
  // must come from the string.
  ASSERT_EQ(argon2_hash(2, 4096, 1, "pa55!word", 9, salt.data(), salt.size(), nullptr, 32, encoded, sizeof encoded,
                        Argon2_id, ARGON2_VERSION_10),
            ARGON2_OK);
  EXPECT_TRUE(OfflinePasswordManager::verify_password("pa55!word", encoded)) << encoded;
}

TEST(OfflinePasswordHash, MalformedStoredStrings) {
  const std::string valid = OfflinePasswordManager::hash_password("abc_defg1", std::vector<uint8_t>(32, 7)).value();
  // Begins at the "$" before the costs, so a case can put another algorithm or version in front of
  // it. Searching it for "$" from position 1 skips that first one and finds the salt's, which lets
  // a case replace the costs and keep a real salt and output.
  const auto tail = valid.substr(valid.find("$m="));
  struct Case {
    std::string stored;
    // Tells a string that cannot be read from one that reads but cannot be verified; the latter
    // gives the same message as a wrong password.
    bool parse_error;
  };
  const Case cases[] = {
      {"not a phc string", true},
      {"", true},
      {"$ARGON2ID$v=19" + tail, true},
      {valid + "$extra", true},
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$!!!", true},
      {"$scrypt$v=19" + tail, false},    // parses, but names no Argon2 algorithm
      {"$argon2id$v=18" + tail, false},  // an unknown version
      {"$argon2id$v=19$m=19456,t=2,p=1,x=1" + tail.substr(tail.find("$", 1)), false},
      {"$argon2id$v=19$m=19456,t=2,p=1", false},                               // no salt, no output
      {"$argon2id$v=19$m=1,t=2,p=1" + tail.substr(tail.find("$", 1)), false},  // memory out of range
  };
  for (const auto& c : cases) {
    auto r = OfflinePasswordManager::verify_password("abc_defg1", c.stored);
    ASSERT_FALSE(r) << c.stored;
    if (c.parse_error)
      EXPECT_TRUE(r.error().message.starts_with("Failed to parse hash: ")) << c.stored << " -> " << r.error().message;
    else
      EXPECT_EQ(r.error().message, "Invalid password") << c.stored;
  }
}

TEST(OfflinePasswordSessions, OnePerUserAndExactIds) {
  OfflinePasswordManager m;
  auto config = m.create_password_config("first_pw1").value();
  auto other = m.create_password_config("second_pw2").value();
  OfflinePasswordManager copy = m;  // copies share the list

  EXPECT_FALSE(m.is_unlocked("alice"));
  ASSERT_TRUE(m.unlock_session("alice", "first_pw1", config));
  ASSERT_TRUE(m.unlock_session("alice", "second_pw2", other));
  EXPECT_EQ(copy.get_session_password("alice"), std::optional<std::string>("second_pw2"));
  // A failed unlock must leave the running session alone: the second password is still there
  // afterwards.
  auto failed = m.unlock_session("alice", "wrong", config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Invalid password");
  EXPECT_EQ(m.get_session_password("alice"), std::optional<std::string>("second_pw2"));

  // Ids are matched byte for byte, with no case folding or trimming.
  EXPECT_FALSE(m.is_unlocked("Alice"));
  EXPECT_FALSE(m.get_session_password("alice "));
  ASSERT_TRUE(m.unlock_session("bob", "first_pw1", config));
  copy.lock_session("carol");  // nothing to lock
  copy.lock_session("alice");
  EXPECT_FALSE(m.is_unlocked("alice"));
  EXPECT_TRUE(m.is_unlocked("bob"));
  m.clear_all_sessions();
  m.clear_all_sessions();
  EXPECT_FALSE(m.is_unlocked("bob"));
}

// Guessing gets slower: three wrong passwords are free, then each makes the next attempt wait 1 s,
// 2 s, ... up to 30 s, refused unchecked until then. The right one works once the wait is over,
// and starts the count afresh; another user is never held up.
TEST(OfflinePasswordSessions, WrongGuessesWaitLongerAndTheRightPasswordStillUnlocks) {
  util::ManualClock clock;
  OfflinePasswordManager m(clock);
  auto config = m.create_password_config("right_pw1").value();
  auto attempt = [&](std::string_view pw) {
    auto r = m.unlock_session("alice", pw, config);
    return r ? std::string("unlocked") : r.error().message;
  };
  // The second round shows that success clears the count: without that, its first wrong guess
  // would already be the fifth and start a wait.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt("wrong_pw1"), "Invalid password");
    EXPECT_EQ(attempt("wrong_pw1"), "Invalid password");  // the fourth: now the next one waits
    EXPECT_EQ(attempt("right_pw1"), "Too many wrong passwords. Try again in 1 s");
    EXPECT_TRUE(m.unlock_session("bob", "right_pw1", config));
    // With 1 ms left the message still says 1 s, so the remaining time is rounded up, never shown
    // as 0.
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(attempt("right_pw1"), "Too many wrong passwords. Try again in 1 s");
    EXPECT_FALSE(m.is_unlocked("alice"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(attempt("right_pw1"), "unlocked");  // and the count starts again
    m.lock_session("alice");
  }
  for (int i = 0; i < 3; ++i) (void)attempt("wrong_pw1");
  // Wrong guesses 4 to 8 cost 1, 2, 4, 8 and 16 s; the ninth would cost 32 and is capped at 30.
  // The refused attempt in each pass is not counted, or the next wait would be longer than the one
  // for this number. The last advance leaves no wait pending for the unlock at the end.
  for (int wrong = 4; wrong <= 12; ++wrong) {
    EXPECT_EQ(attempt("wrong_pw1"), "Invalid password");
    const auto wait = OfflinePasswordManager::guess_delay(wrong);
    EXPECT_EQ(attempt("wrong_pw1"), fmt::format("Too many wrong passwords. Try again in {} s", wait.count()));
    clock.advance(wait);
  }
  EXPECT_EQ(OfflinePasswordManager::guess_delay(8), std::chrono::seconds(16));
  EXPECT_EQ(OfflinePasswordManager::guess_delay(9), std::chrono::seconds(30));
  // Plain doubling would overflow long before this count, so the cap has to hold for large numbers
  // too.
  EXPECT_EQ(OfflinePasswordManager::guess_delay(200), std::chrono::seconds(30));
  EXPECT_EQ(attempt("right_pw1"), "unlocked");
}

}  // namespace
}  // namespace corvale::offline_password
