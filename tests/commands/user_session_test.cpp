/*
 * Drives the session commands against a fake identity provider, first as direct C++ calls and
 * later by name through the command table. The fixture's app manages the same session and password
 * manager that the tests hold, so a test runs a command and reads the effect from those shared
 * objects. Sign-ins go through a real token verifier, and races are staged by token checks that
 * move the session on before they answer. Generation counters in the session snapshot show which
 * transitions took place. Temporary files are removed in the background, so tests poll for that
 * instead of checking once.
 */
#include "commands/user_session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "delivery/last_scribe_cache.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_identity.h"
#include "fakes/tone_speech.h"
#include "host/app.h"
#include "host/runtime.h"
#include "cloud/cloud_dictation.h"
#include "identity/offline_password.h"
#include "net/http_client.h"
#include "security/firebase_auth.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/log.h"

namespace corvale::commands::user_session {
namespace {

namespace fs = std::filesystem;
using corvale::offline_password::OfflinePasswordManager;
using corvale::user_session::Active;
using corvale::user_session::LoggingOut;
using corvale::user_session::SignedOut;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls up to 300 times, 10 ms apart, so about 3 s, then checks one last time. It returns false on
// timeout rather than failing, so callers wrap it in an expectation.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The constructor body runs after every member is initialised, so it can hand session and
// passwords to the app although they are declared after it.
class SessionCommands : public ::testing::Test {
 protected:
  SessionCommands() {
    t.app().manage(session);
    t.app().manage(passwords);
  }

  // Each token is minted from the current second, so two tokens for one user may differ only when
  // their times do.
  std::string token(std::string_view sub) const {
    return idp.mint(idp.valid_claims(sub, static_cast<uint64_t>(std::time(nullptr))));
  }
  // The token always names the user being signed in, so the user check passes; tests of a mismatch
  // call set_current_user themselves.
  Result<> sign_in(std::string_view user) { return set_current_user(t.app(), *session, verify, user, token(user)); }

  // Unlocks a user's offline session with a password set for the occasion.
  void unlock(std::string_view user) {
    // The configuration is made and used on the spot, with the same password in both calls. No
    // sign-in is needed, so a test can unlock users who are not in the session.
    auto config = passwords->create_password_config("abc_defg1").value();
    ASSERT_TRUE(passwords->unlock_session(user, "abc_defg1", config));
  }

  fs::path user_tmp(std::string_view user) const { return t.data_dir() / "users" / std::string(user) / "tmp"; }
  void make_user_tmp(std::string_view user) const {
    fs::create_directories(user_tmp(user));
    std::ofstream(user_tmp(user) / "chunk.wav") << "audio";
  }

  fakes::FakeIdentityProvider idp;
  // Declared after idp because members are initialised in order, and this one needs the provider's
  // identity and certificate address.
  firebase_auth::TokenVerifier verifier{idp.identity(), firebase_auth::http_certificate_source(idp.certs_url())};
  // The check has the signature the commands expect, so a test can wrap it in another lambda that
  // changes the session first.
  TokenCheck verify = [this](std::string_view t, std::string_view u) { return verifier.verify_token_for_user(t, u); };
  testing::TestApp t;
  std::shared_ptr<UserSession> session = std::make_shared<UserSession>();
  std::shared_ptr<OfflinePasswordManager> passwords = std::make_shared<OfflinePasswordManager>();
};

TEST_F(SessionCommands, SignInThenRefreshForTheSameUserOnlyRenewsTheToken) {
  ASSERT_TRUE(sign_in("A"));
  auto first = session->snapshot();
  EXPECT_EQ(first.phase, corvale::user_session::SessionPhase(Active{"A"}));
  EXPECT_EQ(first.user_generation, 1u);
  // The sign-in cancelled whatever was running (one step), then the login moved on (another).
  EXPECT_EQ(first.recording_generation, 2u);
  unlock("A");
  auto recording = session->begin_recording_internal(true);
  ASSERT_TRUE(recording);

  // Dated five seconds back so that it differs from the first token even within the same second;
  // otherwise the next check could not tell a renewal from the old token.
  std::string fresh = idp.mint(idp.valid_claims("A", static_cast<uint64_t>(std::time(nullptr)) - 5));
  ASSERT_TRUE(set_current_user(t.app(), *session, verify, "A", fresh));
  EXPECT_EQ(session->get_auth_token(), fresh);
  EXPECT_EQ(session->snapshot().user_generation, 1u);
  // The refresh moves no generation, so a recording begun before it goes on undisturbed.
  EXPECT_TRUE(session->is_current(*recording));
  EXPECT_TRUE(passwords->is_unlocked("A"));
}

TEST_F(SessionCommands, SwitchingUsersLocksThePreviousUserOnlyOnceTheTokenIsGood) {
  ASSERT_TRUE(sign_in("A"));
  unlock("A");

  // A token that names someone else: A stays signed in and unlocked.
  auto refused = set_current_user(t.app(), *session, verify, "B", token("A"));
  EXPECT_EQ(refused, fail("Authentication failed: Token user ID mismatch: expected B, got A"));
  EXPECT_EQ(session->get_user_id(), "A");
  EXPECT_TRUE(passwords->is_unlocked("A"));

  // Read after the refused attempt, so whatever that attempt moved is left out and the three steps
  // below belong to the successful switch alone.
  auto before = session->snapshot();
  ASSERT_TRUE(sign_in("B"));
  auto after = session->snapshot();
  EXPECT_EQ(after.phase, corvale::user_session::SessionPhase(Active{"B"}));
  EXPECT_EQ(after.user_generation, before.user_generation + 1);
  // Cancelled before the check, again when A is replaced, then the login itself.
  EXPECT_EQ(after.recording_generation, before.recording_generation + 3);
  // The same sign-in that replaced A also locked A's offline session; the refused one above did
  // not.
  EXPECT_FALSE(passwords->is_unlocked("A"));
  EXPECT_EQ(session->get_auth_token().has_value(), true);
}

TEST_F(SessionCommands, ASignInOvertakenDuringTheCheckIsSuperseded) {
  ASSERT_TRUE(sign_in("A"));
  // The sign-out begins while the token is being checked: the later transition wins.
  TokenCheck racing = [&](std::string_view tok, std::string_view user) {
    (void)session->begin_logout();
    // The real check still accepts the token, so the failure can come only from the logout that
    // began in between.
    return verify(tok, user);
  };
  EXPECT_EQ(set_current_user(t.app(), *session, racing, "B", token("B")),
            fail("Authentication transition was superseded"));
  EXPECT_TRUE(std::holds_alternative<LoggingOut>(session->snapshot().phase));
}

TEST_F(SessionCommands, ResumeAfterAFailedLogout) {
  // With no logout pending the call fails, even with a good token for the named user.
  EXPECT_EQ(resume_session_after_failed_logout(*session, verify, "A", token("A")), fail("No logout is pending"));
  ASSERT_TRUE(sign_in("A"));
  auto logout = begin_logout(t.app(), *session);
  ASSERT_TRUE(logout);
  // While the logout is pending the session already reports no user, though it still remembers
  // whom to resume.
  EXPECT_EQ(session->get_user_id(), std::nullopt);
  // Taken after the logout began, so the single step checked further down is the resume's own.
  auto generation = session->snapshot().user_generation;

  // The token is good for B, so it is the pending logout's user, A, that rules this out. The next
  // call names the right user with the wrong token and fails in the token check instead.
  EXPECT_EQ(resume_session_after_failed_logout(*session, verify, "B", token("B")), fail("Logout user does not match"));
  auto bad = resume_session_after_failed_logout(*session, verify, "A", token("B"));
  EXPECT_EQ(bad, fail("Authentication failed: Token user ID mismatch: expected A, got B"));
  // Both refusals leave the pending logout and its ticket as they were, so the page can try again.
  EXPECT_EQ(session->resume_logout(), *logout);  // still pending

  ASSERT_TRUE(resume_session_after_failed_logout(*session, verify, "A", token("A")));
  EXPECT_EQ(session->get_user_id(), "A");
  EXPECT_EQ(session->snapshot().user_generation, generation + 1);
  EXPECT_TRUE(session->get_auth_token());

  // Anything that moves the session on during the check wins over the resume.
  ASSERT_TRUE(begin_logout(t.app(), *session));
  TokenCheck racing = [&](std::string_view tok, std::string_view user) {
    (void)session->begin_auth_transition();
    // The token passes, but the session has moved on since the resume began, so the resume must
    // not bring A back.
    return verify(tok, user);
  };
  EXPECT_EQ(resume_session_after_failed_logout(*session, racing, "A", token("A")),
            fail("Logout transition was superseded"));
}

TEST_F(SessionCommands, ClearWhileSignedInLocksAndCleansOnlyThatUser) {
  ASSERT_TRUE(sign_in("A"));
  unlock("A");
  // This user is unlocked but not signed in, and serves as the control: neither the lock nor the
  // files may be touched.
  unlock("other");
  make_user_tmp("A");
  make_user_tmp("other");
  ASSERT_TRUE(clear_current_user(t.app(), *session));
  EXPECT_EQ(session->snapshot().phase, corvale::user_session::SessionPhase(SignedOut{}));
  EXPECT_FALSE(passwords->is_unlocked("A"));
  EXPECT_TRUE(passwords->is_unlocked("other"));
  // The removal runs in the background, so it is polled. By the time it is seen, a clean-up
  // reaching too far would have had its chance at the other user's files.
  EXPECT_TRUE(eventually([&] { return !fs::exists(user_tmp("A")); }));
  EXPECT_TRUE(fs::exists(user_tmp("other") / "chunk.wav"));
}

TEST_F(SessionCommands, TheLastNoteIsForgottenAtSignOutAndWhenAnotherUserSignsIn) {
  auto cache = std::make_shared<last_scribe::LastScribeCache>();
  // The commands find the cache through the app, so it has to be managed before the first sign-in
  // that should clear it.
  t.app().manage(cache);
  ASSERT_TRUE(sign_in("A"));
  cache->set("A", "note of A", std::nullopt);
  ASSERT_TRUE(sign_in("A"));  // the same user again keeps it
  EXPECT_TRUE(cache->get("A"));
  ASSERT_TRUE(sign_in("B"));
  EXPECT_FALSE(cache->get("A"));
  cache->set("B", "note of B", std::nullopt);
  ASSERT_TRUE(clear_current_user(t.app(), *session));
  EXPECT_FALSE(cache->get("B"));
}

// The clip held for a retry is the recording of one clinician: it never outlives their session.
TEST_F(SessionCommands, TheHeldDictationClipIsDroppedAtSignOutAndWhenAnotherUserSignsIn) {
  fakes::FakeCloud cloud;
  host::Runtime rt{1, 2};
  cloud_dictation::UploadOptions upload;
  upload.default_url = cloud.dictate_url();
  // The pause between upload attempts returns at once, so the retries cost the test no real time.
  upload.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  auto manager = cloud_dictation::CloudDictationManager::create({
      .api = {net::make_curl_client(), rt.pool().get_executor(), cloud.desktop_api_url()},
      .upload = upload,
      .io = rt.executor(),
  });
  t.app().manage(manager);
  // From here on the dictation upload fails, which hold() depends on: a clip is kept only after a
  // failed transcription.
  ASSERT_TRUE(cloud.set_up("dictate", false));
  // Makes one failing transcription and blocks until it is done. It is true only when the call
  // failed and the clip was kept, so a later false from has_pending_retry means that the clip was
  // dropped.
  auto hold = [&] {
    auto r = boost::asio::co_spawn(rt.executor(),
                                   manager->transcribe_paste("user-token", fakes::tone_speech({"patient", "denies"}),
                                                             "en", "smart", {}, {}, {}),
                                   boost::asio::use_future)
                 .get();
    return !r && manager->has_pending_retry();
  };

  ASSERT_TRUE(sign_in("A"));
  ASSERT_TRUE(hold());
  ASSERT_TRUE(sign_in("A"));  // the same user again keeps it
  EXPECT_TRUE(manager->has_pending_retry());
  ASSERT_TRUE(sign_in("B"));
  EXPECT_FALSE(manager->has_pending_retry());

  // The switch to B dropped the clip, so each further case has to hold a new one first.
  ASSERT_TRUE(hold());
  // The clip goes as soon as the logout begins, without waiting for the commit.
  ASSERT_TRUE(begin_logout(t.app(), *session));
  EXPECT_FALSE(manager->has_pending_retry());

  // A clip can still be held while the logout is pending, and clearing the user has to drop that
  // one as well.
  ASSERT_TRUE(hold());
  ASSERT_TRUE(clear_current_user(t.app(), *session));
  EXPECT_FALSE(manager->has_pending_retry());
}

TEST_F(SessionCommands, ClearWhileSignedOutLocksEveryoneAndCleansTheProcessTemp) {
  testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old is used only to
  // tell whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Of the two directories only this one may go; the other shows that the temporary directory is
  // not simply emptied.
  fs::create_directories(tmp.path() / "corvale_chunks_1");
  fs::create_directories(tmp.path() / "unrelated");
  unlock("A");
  unlock("B");
  // With nobody signed in there is no single user to lock, so every unlocked session is locked.
  ASSERT_TRUE(clear_current_user(t.app(), *session));
  EXPECT_FALSE(passwords->is_unlocked("A"));
  EXPECT_FALSE(passwords->is_unlocked("B"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(tmp.path() / "corvale_chunks_1"); }));
  EXPECT_TRUE(fs::exists(tmp.path() / "unrelated"));
  // A variable that was unset is removed again rather than set to an empty string, which would be
  // a different state for later tests.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(SessionCommands, ClearWhoseLogoutALaterLoginSupersededStartsNoCleanUp) {
  ASSERT_TRUE(sign_in("A"));
  unlock("A");
  make_user_tmp("A");
  ASSERT_TRUE(begin_logout(t.app(), *session));
  // Starting a transition is enough to make the pending logout stale; no login has to be
  // committed.
  ASSERT_TRUE(session->begin_auth_transition());  // a sign-in that has not committed yet
  EXPECT_EQ(clear_current_user(t.app(), *session), fail("Logout transition was superseded"));
  EXPECT_FALSE(passwords->is_unlocked("A"));  // the locking ran before the commit
  // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
  // clean-up time to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fs::exists(user_tmp("A") / "chunk.wav"));
}

// Keeps each record in memory for the test to read. The base class holds its mutex while sink_it_
// runs; the test reads records without it, after the logging call has returned and the sink has
// been detached.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only refers to the payload, which need not outlive this call, so the text is
    // copied.
    records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

TEST(CleanUpWithRetry, ThreeAttemptsAtMostAndOneWarningForTheLastFailure) {
  auto logger = log::get("corvale::commands::user_session");
  auto level = logger->level();
  // Let through from debug up, so that the record count below also proves that the earlier failed
  // attempts log nothing at these levels. The logger is shared, so the old level is put back at
  // the end.
  logger->set_level(spdlog::level::debug);
  struct Case {
    int failures;
    int attempts;
    std::chrono::milliseconds slept;
    bool ok;
    size_t warnings;
  };
  // One failure means two attempts with 100 ms between them; two failures mean three attempts and
  // 100 + 200 = 300 ms. Five failures still stop at three attempts and 300 ms, so there is no
  // pause after the last.
  for (const auto& c : {Case{0, 1, 0ms, true, 0}, Case{1, 2, 100ms, true, 0}, Case{2, 3, 300ms, true, 0},
                        Case{5, 3, 300ms, false, 1}}) {
    auto sink = std::make_shared<CaptureSink>();
    logger->sinks().push_back(sink);
    // Pauses only advance this clock, so the test does not really sleep, and its reading since the
    // epoch is the total time slept.
    util::ManualClock clock;
    int calls = 0;
    auto result = clean_up_with_retry(
        [&]() -> Result<> {
          ++calls;
          // The call number is part of the message, so "busy 3" in the warning proves that the
          // last error is the one reported.
          if (calls <= c.failures) return fail("busy {}", calls);
          return {};
        },
        clock);
    // Removed before the checks, so a failing assertion cannot leave this sink on the shared
    // logger.
    logger->sinks().pop_back();
    EXPECT_EQ(calls, c.attempts) << c.failures;
    EXPECT_EQ(clock.steady().time_since_epoch(), c.slept) << c.failures;
    EXPECT_EQ(result.has_value(), c.ok) << c.failures;
    // An assertion rather than an expectation, because records[0] is read next and must exist.
    ASSERT_EQ(sink->records.size(), c.warnings) << c.failures;
    if (c.warnings) {
      EXPECT_EQ(sink->records[0].first, spdlog::level::warn);
      EXPECT_EQ(sink->records[0].second, "Temporary file cleanup failed after retries: busy 3");
    }
  }
  logger->set_level(level);
}

// ---------------------------------------------------------------- through the command table

TEST_F(SessionCommands, LogoutTicketsAndContexts) {
  auto begun = t.invoke("begin_logout");
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(*begun, json::parse(R"({"userId": null, "ticket": 1})"));
  EXPECT_EQ(t.invoke("commit_logout", {{"ticket", 1}}), json(nullptr));
  EXPECT_EQ(t.invoke("commit_logout", {{"ticket", 1}}), json(nullptr));
  // Nothing is pending after the commit, so there is no ticket to hand back.
  EXPECT_EQ(t.invoke("resume_logout"), json(nullptr));
  EXPECT_EQ(t.invoke("get_operation_context"), fail("Authentication required: No active user"));
  // A negative ticket is turned away while the arguments are read, before the session is asked.
  EXPECT_EQ(t.invoke("commit_logout", {{"ticket", -1}}),
            fail("invalid args `ticket` for command `commit_logout`: invalid value: integer `-1`, expected u64"));

  ASSERT_TRUE(sign_in("A"));
  auto first = t.invoke("begin_logout");
  auto second = t.invoke("begin_logout");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);  // the same pending logout
  EXPECT_EQ((*first)["userId"], "A");
  EXPECT_EQ(t.invoke("resume_logout"), *first);
  // An argument the command does not know is ignored. The answer is null because A's logout is
  // pending.
  EXPECT_EQ(t.invoke("get_current_user", {{"ignored", true}}), json(nullptr));
  ASSERT_TRUE(sign_in("B"));  // a sign-in during the pending logout
  // B's sign-in made A's ticket stale; committing it must fail rather than sign B out.
  EXPECT_EQ(t.invoke("commit_logout", {{"ticket", (*first)["ticket"]}}), fail("Logout transition was superseded"));
  EXPECT_EQ(t.invoke("get_current_user"), json("B"));

  // Contexts: each request is a new operation, never the current recording's.
  auto a = t.invoke("get_operation_context");
  auto b = t.invoke("get_operation_context");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["operationId"], (*b)["operationId"]);
  // The context is well formed and names the signed-in user, but no recording has it as its own,
  // so it is not valid.
  EXPECT_EQ(t.invoke("validate_operation_context", {{"context", *a}}), json(false));
  auto recording = session->begin_recording_internal(true);
  ASSERT_TRUE(recording);
  json current = json(recording->to_json());
  EXPECT_EQ(t.invoke("validate_operation_context", {{"context", current}}), json(true));
  json stale = current;
  // One step back stands for a recording cancelled earlier. The sign-ins above have moved the
  // counter past zero, so the subtraction cannot wrap.
  stale["recordingGeneration"] = current["recordingGeneration"].get<uint64_t>() - 1;
  EXPECT_EQ(t.invoke("validate_operation_context", {{"context", stale}}), json(false));
  // Completing with a stale context answers null like a real completion but ends nothing; only the
  // session shows the difference.
  EXPECT_EQ(t.invoke("complete_recording_operation", {{"context", stale}}), json(nullptr));
  EXPECT_EQ(session->recording_context(), *recording);
  EXPECT_EQ(t.invoke("complete_recording_operation", {{"context", current}}), json(nullptr));
  EXPECT_EQ(session->recording_context(), std::nullopt);
  json partial = current;
  partial.erase("operationId");
  // A missing field is an argument error, not a false, so a malformed context can be told from an
  // outdated one.
  EXPECT_EQ(t.invoke("validate_operation_context", {{"context", partial}}),
            fail("invalid args `context` for command `validate_operation_context`: missing field `operationId`"));
}

}  // namespace
}  // namespace corvale::commands::user_session
