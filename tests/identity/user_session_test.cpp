/*
 * Exercises the session's phases (signed out, active, logging out), its recording contexts and the
 * JSON form of OperationContext. The table test seeds a UserSession from a state, runs one
 * operation and compares the resulting snapshot; the later tests chain calls, so their counters
 * build on earlier steps. Three counters tie it together: auth_transition is the ticket that a
 * login or logout must still match when it commits, while user_generation and recording_generation
 * move on so that older contexts become stale. A login draws its ticket from
 * begin_auth_transition, a logout from begin_logout. The JSON tests need no session.
 */
#include "identity/user_session.h"

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvale::user_session {
namespace {

// Puts a counter at the top of its range, where one more step would wrap to 0. Logout advances the
// ticket, then the user generation, then the recording generation, so from (kMax, 5, 3) it fails
// with the ticket already at 4 and the recording generation still 5.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Flattens the variant to one string so that a row can state phase, user and ticket together:
// LoggingOut with A and 4 reads LoggingOut(A,4). Whatever is neither Active nor LoggingOut falls
// through to SignedOut.
std::string phase_text(const SessionPhase& p) {
  if (auto* a = std::get_if<Active>(&p)) return "Active(" + a->user_id + ")";
  if (auto* l = std::get_if<LoggingOut>(&p)) return fmt::format("LoggingOut({},{})", l->user_id, l->ticket);
  return "SignedOut";
}

// These overloads turn success values and error messages alike into text, which lets operations
// with different result types share one expected column.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().message; }
std::string outcome(const Result<uint64_t>& r) { return r ? fmt::format("ticket {}", *r) : r.error().message; }
std::string outcome(const Result<LogoutContext>& r) {
  if (!r) return r.error().message;
  // A logout begun while signed out carries no user and shows a dash, as in "logout - 4".
  return fmt::format("logout {} {}", r->user_id.value_or("-"), r->ticket);
}

// A state as the session's own operations leave it: an active user has a token and a recording.
UserSessionState state(SessionPhase phase, uint64_t ug, uint64_t rg, uint64_t at) {
  UserSessionState s;
  s.phase = phase;
  s.user_generation = ug;
  s.recording_generation = rg;
  s.auth_transition = at;
  // Only an active user gets a token and a recording; for the other phases both stay empty.
  if (auto* a = std::get_if<Active>(&phase)) {
    s.auth_token = "token";
    // The recording is stamped with the state's own generations, as one begun in that state would
    // be. Its operation id is new on each call, so tests compare with the seeded state and not
    // with a fixed value.
    s.current_recording = OperationContext{a->user_id, ug, rg, util::Uuid::new_v4()};
  }
  return s;
}

TEST(UserSession, PhaseTransitions) {
  // One operation applied to one starting state, with everything expected afterwards. Refused
  // operations list their counters too, so a refusal that moves a counter by mistake fails the
  // row.
  struct Row {
    const char* name;
    UserSessionState from;
    std::function<std::string(UserSession&)> op;
    std::string outcome;
    std::string phase;
    uint64_t ug, rg, at;
    // False expects both to be empty afterwards, also where the starting state had neither.
    bool keeps_token_and_recording;
  };
  const SessionPhase out = SignedOut{};
  const SessionPhase a = Active{"A"};
  const SessionPhase b = Active{"B"};
  // The ticket inside the phase is separate from the auth_transition passed to state(). Rows that
  // put 5 beside this 4 describe a logout overtaken by a later login attempt.
  const SessionPhase leaving_a = LoggingOut{"A", 4};
  // The outer call binds the arguments, the inner lambda takes the session later. It captures by
  // value because it outlives the outer call.
  auto login = [](uint64_t t, const char* u) { return [=](UserSession& s) { return outcome(s.commit_login(t, u)); }; };
  auto logout = [](UserSession& s) { return outcome(s.begin_logout()); };
  auto commit = [](uint64_t t) { return [=](UserSession& s) { return outcome(s.commit_logout(t)); }; };
  auto resume = [](uint64_t t, const char* u) {
    return [=](UserSession& s) { return outcome(s.resume_session_after_failed_logout(t, u)); };
  };
  auto ticket = [](UserSession& s) { return outcome(s.begin_auth_transition()); };
  const std::string superseded_login = "Authentication transition was superseded";
  const std::string superseded_logout = "Logout transition was superseded";

  // The rows fix how counters move. A login moves both generations unless that user is already
  // active; a new logout moves both and the ticket; committing a logout moves nothing; a resume
  // moves both generations and leaves the ticket. Logging out A from (2, 5, 3) gives (3, 6, 4),
  // after which commit(4) keeps (3, 6, 4), while resume(4, "A") gives (4, 7, 4).
  const Row rows[] = {
      {"ticket from signed out", state(out, 0, 0, 0), ticket, "ticket 1", "SignedOut", 0, 0, 1, false},
      {"ticket while active", state(a, 2, 5, 3), ticket, "ticket 4", "Active(A)", 2, 5, 4, true},
      {"login with outdated ticket", state(a, 2, 5, 3), login(2, "B"), superseded_login, "Active(A)", 2, 5, 3, true},
      {"token refresh of the active user", state(a, 2, 5, 3), login(3, "A"), "ok", "Active(A)", 2, 5, 3, true},
      {"first login", state(out, 0, 0, 1), login(1, "A"), "ok", "Active(A)", 1, 1, 1, false},
      {"login during a pending logout", state(leaving_a, 3, 6, 5), login(5, "A"), "ok", "Active(A)", 4, 7, 5, false},
      {"login replaces another user", state(b, 2, 5, 3), login(3, "A"), "ok", "Active(A)", 3, 6, 3, false},
      {"logout of the active user", state(a, 2, 5, 3), logout, "logout A 4", "LoggingOut(A,4)", 3, 6, 4, false},
      {"logout while signed out", state(out, 2, 5, 3), logout, "logout - 4", "SignedOut", 3, 6, 4, false},
      {"logout twice", state(leaving_a, 3, 6, 4), logout, "logout A 4", "LoggingOut(A,4)", 3, 6, 4, false},
      {"commit of the pending logout", state(leaving_a, 3, 6, 4), commit(4), "ok", "SignedOut", 3, 6, 4, false},
      {"commit while signed out", state(out, 3, 6, 4), commit(4), "ok", "SignedOut", 3, 6, 4, false},
      {"commit while active", state(a, 3, 6, 4), commit(4), superseded_logout, "Active(A)", 3, 6, 4, true},
      {"commit of a superseded logout", state(leaving_a, 3, 6, 5), commit(4), superseded_logout, "LoggingOut(A,4)", 3,
       6, 5, false},
      {"commit with an old ticket while signed out", state(out, 3, 6, 5), commit(4), superseded_logout, "SignedOut", 3,
       6, 5, false},
      {"resume after a failed logout", state(leaving_a, 3, 6, 4), resume(4, "A"), "ok", "Active(A)", 4, 7, 4, false},
      {"resume for another user", state(leaving_a, 3, 6, 4), resume(4, "B"), superseded_logout, "LoggingOut(A,4)", 3, 6,
       4, false},
      {"resume of a superseded logout", state(leaving_a, 3, 6, 5), resume(4, "A"), superseded_logout, "LoggingOut(A,4)",
       3, 6, 5, false},
      {"resume while active", state(a, 3, 6, 4), resume(4, "A"), superseded_logout, "Active(A)", 3, 6, 4, true},
      {"resume while signed out", state(out, 3, 6, 4), resume(4, "A"), superseded_logout, "SignedOut", 3, 6, 4, false},
      // Exhausted counters: what was advanced stays advanced, the rest is not applied.
      {"ticket exhausted", state(a, 2, 5, kMax), ticket, "Authentication transition exhausted", "Active(A)", 2, 5, kMax,
       true},
      {"login, user generation exhausted", state(out, kMax, 5, 3), login(3, "A"), "User generation exhausted",
       "SignedOut", kMax, 5, 3, false},
      {"login, recording generation exhausted", state(b, 2, kMax, 3), login(3, "A"), "Recording generation exhausted",
       "Active(B)", 3, kMax, 3, true},
      {"logout, user generation exhausted", state(a, kMax, 5, 3), logout, "User generation exhausted", "Active(A)",
       kMax, 5, 4, true},
      {"resume, recording generation exhausted", state(leaving_a, 3, kMax, 4), resume(4, "A"),
       "Recording generation exhausted", "LoggingOut(A,4)", 4, kMax, 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own session, so no row depends on the one before, and row.from stays
    // unchanged for the comparisons below.
    UserSession session(row.from);
    EXPECT_EQ(row.op(session), row.outcome);
    auto after = session.snapshot();
    EXPECT_EQ(phase_text(after.phase), row.phase);
    EXPECT_EQ(after.user_generation, row.ug);
    EXPECT_EQ(after.recording_generation, row.rg);
    EXPECT_EQ(after.auth_transition, row.at);
    // Compares with the seeded token instead of testing for presence, so a surviving token must
    // also be the same one.
    EXPECT_EQ(after.auth_token, row.keeps_token_and_recording ? row.from.auth_token : std::nullopt);
    // The random operation id makes this a check for the very same recording, not for a new one
    // with equal generations.
    EXPECT_EQ(after.current_recording, row.keeps_token_and_recording ? row.from.current_recording : std::nullopt);
  }
}

// Without an active user the getters are empty, no recording can begin and there is no logout to
// resume.
TEST(UserSession, FreshSessionRefusesEverything) {
  UserSession s;
  EXPECT_EQ(s.get_user_id(), std::nullopt);
  EXPECT_EQ(s.get_auth_token(), std::nullopt);
  EXPECT_EQ(s.operation_context(), std::nullopt);
  EXPECT_EQ(s.recording_context(), std::nullopt);
  EXPECT_EQ(s.begin_recording_internal(true), std::nullopt);
  EXPECT_FALSE(s.is_finishing());
  EXPECT_EQ(s.resume_logout(), std::nullopt);
  // With no active user the token is dropped, not held back for a later login.
  s.set_auth_token("discarded");
  EXPECT_EQ(s.snapshot().auth_token, std::nullopt);
}

// Takes one session through login, refresh, user switch and logout. The logins draw tickets 1, 2
// and 3 and the logout 4. The user generation goes 1, 1, 2, 3; the recording generation goes 1,
// then 2 for the recording, stays 2 over the refresh, and ends 3, 4.
TEST(UserSession, GenerationsAcrossLoginSwitchAndLogout) {
  UserSession s;
  ASSERT_EQ(s.begin_auth_transition(), 1u);
  ASSERT_TRUE(s.commit_login(1, "A"));
  // The token is set after the commit, because a login that changes the user leaves the session
  // without one.
  s.set_auth_token("tA");
  EXPECT_EQ(s.get_user_id(), "A");
  EXPECT_EQ(s.get_auth_token(), "tA");
  EXPECT_EQ(s.snapshot().user_generation, 1u);
  EXPECT_EQ(s.snapshot().recording_generation, 1u);

  auto rec = s.begin_recording_internal(true);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->recording_generation, 2u);

  // A refresh keeps generations, the running recording and replaces the token.
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  s.set_auth_token("tA2");
  EXPECT_TRUE(s.is_current(*rec));
  EXPECT_EQ(s.get_auth_token(), "tA2");

  // Switching users moves both generations and drops the token and the recording.
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "B"));
  EXPECT_EQ(s.snapshot().user_generation, 2u);
  EXPECT_EQ(s.snapshot().recording_generation, 3u);
  EXPECT_EQ(s.get_auth_token(), std::nullopt);
  EXPECT_EQ(s.recording_context(), std::nullopt);
  // The switch moved the recording generation from 2 to 3 and dropped the recording, so the old
  // context no longer counts.
  EXPECT_FALSE(s.is_current(*rec));

  auto logout = s.begin_logout();
  ASSERT_TRUE(logout);
  EXPECT_EQ(*logout, (LogoutContext{"B", 4}));
  EXPECT_EQ(s.begin_logout(), logout);  // same ticket, counters moved once
  EXPECT_EQ(s.snapshot().user_generation, 3u);
  EXPECT_EQ(s.snapshot().recording_generation, 4u);
  // The user id is given out only while Active. During the pending logout it is already empty,
  // although the phase still names B.
  EXPECT_EQ(s.get_user_id(), std::nullopt);
  // Returns the pending logout without drawing a ticket, which is why 4 can still be committed
  // below.
  EXPECT_EQ(s.resume_logout(), logout);
  EXPECT_TRUE(s.commit_logout(4));
  EXPECT_TRUE(s.commit_logout(4));  // already committed under the same transition
  EXPECT_EQ(phase_text(s.snapshot().phase), "SignedOut");
}

// The attempts draw tickets 1 and 2. A commit must match the latest ticket, so 1 is refused
// although it was drawn first, and B stays active.
TEST(UserSession, RacingLoginsLaterTicketWins) {
  UserSession s;
  auto first = s.begin_auth_transition();
  auto second = s.begin_auth_transition();
  ASSERT_TRUE(s.commit_login(*second, "B"));
  EXPECT_EQ(outcome(s.commit_login(*first, "A")), "Authentication transition was superseded");
  EXPECT_EQ(s.get_user_id(), "B");
}

// Login takes ticket 1 and logout 2; the abandoned login then moves auth_transition to 3. The
// phase still holds 2, so neither commit nor resume matches, and begin_logout hands back the same
// 2 instead of drawing a new one. A login that does commit, here with ticket 4, leads out of this
// state.
TEST(UserSession, LoginThatNeverCommitsStrandsThePendingLogout) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto logout = *s.begin_logout();
  (void)s.begin_auth_transition();  // a login whose token check then fails
  EXPECT_EQ(outcome(s.commit_logout(logout.ticket)), "Logout transition was superseded");
  EXPECT_EQ(outcome(s.resume_session_after_failed_logout(logout.ticket, "A")), "Logout transition was superseded");
  EXPECT_EQ(s.get_user_id(), std::nullopt);
  EXPECT_EQ(s.begin_logout(), logout);  // keeps returning the superseded ticket
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  EXPECT_EQ(s.get_user_id(), "A");
}

// Stopping takes two steps: a claim, which one caller wins, and the finish, which clears the
// recording. Between them the recording is still current and is_finishing reports true.
TEST(UserSession, RecordingLifecycle) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto c1 = s.begin_recording_internal(true);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->user_id, "A");
  EXPECT_EQ(s.recording_context(), c1);
  // The argument true asks for an exclusive start, which is refused while c1 runs. The refusal
  // uses up no generation, as the number of c2 shows further down.
  EXPECT_EQ(s.begin_recording_internal(true), std::nullopt);

  EXPECT_FALSE(s.is_finishing());
  EXPECT_TRUE(s.claim_recording_stop(*c1));
  // A second claim on the same recording fails, so the work of stopping is not done twice.
  EXPECT_FALSE(s.claim_recording_stop(*c1));
  EXPECT_TRUE(s.is_finishing());
  EXPECT_TRUE(s.is_current(*c1));  // claimed but not finished

  // This copy differs from c1 only in operation_id, so the id alone must be enough to refuse the
  // finish.
  auto other = *c1;
  other.operation_id = util::Uuid::new_v4();
  s.finish_recording(other);  // not the current recording: no effect
  EXPECT_EQ(s.recording_context(), c1);
  s.finish_recording(*c1);
  EXPECT_EQ(s.recording_context(), std::nullopt);
  EXPECT_FALSE(s.claim_recording_stop(*c1));
  EXPECT_FALSE(s.is_finishing());

  auto c2 = s.begin_recording_internal(true);
  ASSERT_TRUE(c2);
  // Finishing leaves the generation alone, so only the new start counts: c1 has 2 and c2 has 3.
  EXPECT_EQ(c2->recording_generation, c1->recording_generation + 1);
  EXPECT_NE(c2->operation_id, c1->operation_id);
  s.cancel_recording();
  EXPECT_FALSE(s.is_current(*c2));
  auto c3 = s.begin_recording_internal(true);
  ASSERT_TRUE(c3);
  // Cancelling moves the generation as well as starting does: from 3 for c2 the cancel makes 4 and
  // the new start 5.
  EXPECT_EQ(c3->recording_generation, c2->recording_generation + 2);

  // A non-exclusive start replaces the running recording and resets the stop claim.
  ASSERT_TRUE(s.claim_recording_stop(*c3));
  auto c4 = s.begin_recording_internal(false);
  ASSERT_TRUE(c4);
  EXPECT_FALSE(s.is_current(*c3));
  EXPECT_TRUE(s.is_current(*c4));
  // The claim belonged to c3. Were it carried over, c4 would look as if it were already being
  // stopped.
  EXPECT_FALSE(s.is_finishing());
}

// With the recording generation at its maximum a start is refused, since it needs a new number,
// but a cancel must still work.
TEST(UserSession, ExhaustedRecordingGeneration) {
  UserSessionState st = state(Active{"A"}, 1, kMax, 1);
  // state() gives an active user a recording. It is removed so that the start is refused for the
  // exhausted counter and not because a recording is running.
  st.current_recording.reset();
  UserSession s(st);
  EXPECT_EQ(s.begin_recording_internal(true), std::nullopt);
  UserSession with_recording(state(Active{"A"}, 1, kMax, 1));
  with_recording.cancel_recording();  // still cancels
  EXPECT_EQ(with_recording.recording_context(), std::nullopt);
  // The counter stays at the limit. Wrapping to 0 could make generations already handed out valid
  // again.
  EXPECT_EQ(with_recording.snapshot().recording_generation, kMax);
}

// Each case makes a valid context stale in a different way; the three calls that take a context
// must then all refuse it.
TEST(UserSession, StaleContextsAreRefused) {
  using Invalidate = std::function<void(UserSession&)>;
  // ASSERT_TRUE returns from the function it stands in, so a failure inside one of these lambdas
  // leaves the lambda and not the test.
  const std::pair<const char*, Invalidate> cases[] = {
      {"cancel", [](UserSession& s) { s.cancel_recording(); }},
      {"user change", [](UserSession& s) { ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "B")); }},
      {"logout", [](UserSession& s) { ASSERT_TRUE(s.begin_logout()); }},
      {"logout and same user again",
       [](UserSession& s) {
         // Afterwards A is active again with a recording running, so comparing the user id alone
         // would accept the old context. The generations tell them apart: the user generation goes
         // from 1 to 3 and the recording generation from 2 to 5.
         ASSERT_TRUE(s.commit_logout(s.begin_logout()->ticket));
         ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
         ASSERT_TRUE(s.begin_recording_internal(true));
       }},
      {"finished", [](UserSession& s) { s.finish_recording(*s.recording_context()); }},
  };
  for (const auto& [name, invalidate] : cases) {
    SCOPED_TRACE(name);
    UserSession s;
    ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
    auto c = *s.begin_recording_internal(true);
    int runs = 0;
    // The action counts its own runs, so its first result is 1. The counter must still be 1 after
    // the refused call, which shows that a stale context does not reach the action.
    EXPECT_EQ(s.with_recording_authorization(c, [&]() -> Result<int> { return ++runs; }), 1);
    invalidate(s);
    EXPECT_FALSE(s.is_current(c));
    EXPECT_FALSE(s.claim_recording_stop(c));
    auto r = s.with_recording_authorization(c, [&]() -> Result<int> { return ++runs; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Operation context is stale");
    EXPECT_EQ(runs, 1);
  }
}

// An error raised by the action comes back unchanged, so the caller can tell it from the refusal
// of a stale context.
TEST(UserSession, AuthorizationPassesTheActionsErrorThrough) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto c = *s.begin_recording_internal(true);
  auto r = s.with_recording_authorization(c, []() -> Result<void> { return fail("Failed to copy text: busy"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to copy text: busy");
}

// These contexts describe work outside a recording. Each call gives a new operation id, and
// is_current refuses the result because no recording was begun.
TEST(UserSession, OperationContextsAreFreshAndNotTheRecording) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto x = *s.operation_context();
  auto y = *s.operation_context();
  EXPECT_NE(x.operation_id, y.operation_id);
  EXPECT_EQ(x.user_generation, 1u);
  EXPECT_FALSE(s.is_current(x));
}

// Eight threads make 100 claims each on one recording, and exactly one of the 800 may succeed.
TEST(UserSession, ConcurrentStopClaimsHaveOneWinner) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto c = *s.begin_recording_internal(true);
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A successful claim adds 1 and a refused one 0, so the atomic sum is the number of winners.
      for (int k = 0; k < 100; ++k) winners += s.claim_recording_stop(c);
    });
  // The threads use s, c and winners by reference, so they must end before the result is read and
  // the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

TEST(UserSession, AuthorizationHoldsTheLockAcrossTheAction) {
  UserSession s;
  ASSERT_TRUE(s.commit_login(*s.begin_auth_transition(), "A"));
  auto c = *s.begin_recording_internal(true);
  std::atomic<bool> cancelled = false;
  // Declared outside the action so that it can be joined after the lock is released. Joining
  // inside the action would deadlock, because the cancel waits for that lock.
  std::thread canceller;
  auto r = s.with_recording_authorization(c, [&]() -> Result<void> {
    canceller = std::thread([&] {
      s.cancel_recording();
      cancelled = true;
    });
    // Gives the other thread time to reach cancel_recording. If the lock were not held, the cancel
    // would normally complete within this pause and be noticed by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The cancel cannot have come in between the check and the end of the action.
    if (cancelled) return fail("cancel ran inside the action");
    return {};
  });
  canceller.join();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(cancelled);
  // Once the action has returned the waiting cancel goes through, so the context that was valid
  // inside the action is stale here.
  EXPECT_FALSE(s.is_current(c));
}

// ---------------------------------------------------------------- OperationContext JSON

TEST(OperationContextJson, WritesTheFourKeysInOrder) {
  // The id is given in upper case and expected in lower case below, so writing normalises it.
  auto id = *util::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  OperationContext c{"A", 3, 7, id};
  EXPECT_EQ(
      c.to_json().dump(),
      R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  EXPECT_EQ(OperationContext::parse(c.to_json().dump()), c);
  // A missing user is written as an explicit null; the key is not left out.
  EXPECT_EQ((LogoutContext{std::nullopt, 4}).to_json().dump(), R"({"userId":null,"ticket":4})");
}

// The reader accepts reordered and unknown keys, an array of exactly four values in field order,
// and a UUID in hyphenated, plain, braced or urn form. The number 18446744073709551616 is one
// above the largest u64, so it arrives as floating point and is reported as such.
TEST(OperationContextJson, Reader) {
  const OperationContext expected{"A", 3, 7, *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  struct Case {
    const char* text;
    std::string error;  // empty: reads as expected
  };
  const Case cases[] = {
      {R"({"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8","recordingGeneration":7,"userGeneration":3,"userId":"A","extra":[1]})",
       ""},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"67e5504410b1426f9247bb680e5fe0c8"})",
       ""},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})",
       ""},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"})",
       ""},
      {R"(["A",3,7,"67e55044-10b1-426f-9247-bb680e5fe0c8"])", ""},
      {R"(["A",3,7])", "invalid length 3, expected struct OperationContext with 4 elements"},
      {R"(["A",3,7,"67e55044-10b1-426f-9247-bb680e5fe0c8",1])",
       "invalid length 5, expected struct OperationContext with 4 elements"},
      {R"("A")", "invalid type: string \"A\", expected struct OperationContext"},
      {R"({"userId":"A","userGeneration":3,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "missing field `recordingGeneration`"},
      {R"({"userId":"A","userId":"B","userGeneration":3,"recordingGeneration":7,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "duplicate field `userId`"},
      {R"({"userId":5,"userGeneration":3,"recordingGeneration":7,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"userId":"A","userGeneration":-1,"recordingGeneration":7,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7.5,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "invalid type: floating point `7.5`, expected u64"},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":18446744073709551616,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":7})",
       "invalid type: integer `7`, expected a UUID string"},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"not-a-uuid"})",
       "UUID parsing failed: "},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"67e55044-10b1-426f-9247-bb680e5fe0cz"})",
       "UUID parsing failed: "},
      {R"({"userId":"A","userGeneration":3,"recordingGeneration":7,"operationId":"67e5504-410b1-426f-9247-bb680e5fe0c8"})",
       "UUID parsing failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = OperationContext::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, expected);
      // Accepted texts are also read from a parsed value. A repeated key can be noticed only in
      // the text, since a parsed nlohmann object holds one value per key.
      EXPECT_EQ(OperationContext::from_json(nlohmann::json::parse(c.text)), expected);
    } else {
      ASSERT_FALSE(r);
      // Compares only as many characters as the row gives, so "UUID parsing failed: " matches
      // whatever detail follows it.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace corvale::user_session
