/*
 * Moves the back end between signed-in users and exposes the session to the front end. A sign-in,
 * or the resuming of a sign-out, has a begin half that fixes the ticket and a finish half that
 * verifies the token, commits, then stores the token. The plain functions run both halves in a
 * row; the registered commands wait for the certificates in between. A sign-out goes through
 * begin_logout and a later commit or resume, or is done at once by clear_current_user. The shared
 * UserSession can refuse a stale step.
 */
#include "commands/user_session.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "delivery/last_scribe_cache.h"
#include "host/app.h"
#include "host/runtime.h"
#include "audio/audio.h"
#include "dictation/chunked_transcription.h"
#include "cloud/cloud_dictation.h"
#include "identity/legacy_cleanup.h"
#include "identity/offline_password.h"
#include "dictation/streaming.h"
#include "security/firebase_auth.h"
#include "dictation/current_operation.h"
#include "util/log.h"

namespace corvale::host::ipc {

std::expected<corvale::user_session::OperationContext, std::string>
Reader<corvale::user_session::OperationContext>::read(const json& value) {
  auto context = corvale::user_session::OperationContext::from_json(value);
  if (!context) return std::unexpected(std::move(context.error().message));
  return std::move(*context);
}

}  // namespace corvale::host::ipc

namespace corvale::commands::user_session {
namespace {

using corvale::offline_password::OfflinePasswordManager;
using nlohmann::json;
using namespace std::chrono_literals;

auto logger() { return log::get("corvale::commands::user_session"); }

// The clip held for a retry belongs to the user who recorded it.
void discard_pending_dictation(host::App& app) {
  if (auto cloud = app.try_state<cloud_dictation::CloudDictationManager>()) cloud->discard_pending();
}

// What one user leaves behind when another signs in on top of them.
void leave_previous_user(host::App& app, const std::string& previous) {
  current_operation::cancel_current_operation(app);
  discard_pending_dictation(app);
  // previous is the id recorded in begin_login, not a fresh question to the session, which may
  // have changed while the token waited.
  if (auto passwords = app.try_state<OfflinePasswordManager>()) passwords->lock_session(previous);
  if (auto cache = app.try_state<last_scribe::LastScribeCache>()) cache->clear();
}

// The streaming and chunked sessions of the departing user.
void cancel_local_sessions(host::App& app) {
  if (auto streaming = app.try_state<streaming::StreamingTranscriptionManager>()) streaming->cancel_session();
  if (auto chunked = app.try_state<chunked_transcription::ChunkedTranscriptionManager>())
    chunked->cancel_matching_session(std::nullopt);
}

// Picks the attempt on the calling thread and runs it as a blocking task, as the retries sleep
// between tries. With a user id that user's temporary files are the target, without one those of
// the process.
void start_clean_up(host::App& app, std::optional<std::string> user_id) {
  auto data_dir = app.data_dir();
  std::function<Result<>()> attempt;
  if (user_id) {
    attempt = [data_dir, user = *user_id]() -> Result<> {
      // An unresolved data directory is reported from inside the attempt, so it goes through the
      // same retries and final warning as a failed cleanup. The captured result does not change
      // between tries.
      if (!data_dir) return std::unexpected(data_dir.error());
      return legacy_cleanup::cleanup_user_temp(*data_dir, user);
    };
  } else {
    attempt = [] { return legacy_cleanup::cleanup_process_temp(); };
  }
  app.runtime().spawn_blocking([attempt = std::move(attempt)] {
    (void)clean_up_with_retry(attempt);  // the last failure is logged there
  });
}

}  // namespace

namespace {

// A sign-in in two halves: the ticket is taken when the call comes, so that a logout or another
// sign-in made while its token waits for the certificates supersedes it; the check and the
// commit come once the certificates are at hand.
struct LoginStart {
  uint64_t ticket = 0;
  std::optional<std::string> previous;
  // Stays false when nobody was signed in, so a first sign-in counts as a switch in begin_login
  // but has no previous user to leave in finish_login.
  bool same_user = false;
};

// Records who is being replaced and takes the ticket without needing the token, so it can run at
// once. For previous "a", signing in "a" gives same_user true and leaves the running operation
// alone; signing in "b" cancels it.
Result<LoginStart> begin_login(host::App& app, UserSession& session, std::string_view user_id) {
  LoginStart start{.previous = session.get_user_id()};
  start.same_user = start.previous && *start.previous == user_id;
  auto ticket = session.begin_auth_transition();
  if (!ticket) return std::unexpected(ticket.error());
  start.ticket = *ticket;
  // Before the check, so that even a failed switch stops the departing user's work.
  if (!start.same_user) current_operation::cancel_current_operation(app);
  return start;
}

// The order matters. Verification comes first, so a bad token neither locks the previous user's
// password session nor clears their cache. That user's leftovers go before the commit, so the new
// user does not become current alongside them. The token is stored last, so a refused commit
// leaves it unstored.
Result<> finish_login(host::App& app, UserSession& session, const TokenCheck& verify, std::string_view user_id,
                      std::string auth_token, const LoginStart& start) {
  if (auto verified = verify(auth_token, user_id); !verified)
    return fail("Authentication failed: {}", verified.error().message);

  if (start.previous && !start.same_user) leave_previous_user(app, *start.previous);
  if (auto committed = session.commit_login(start.ticket, user_id); !committed) return committed;
  // Moved no earlier than here, because verify reads the same string above.
  session.set_auth_token(std::move(auth_token));
  return {};
}

// Requires a pending logout that names the same user. One without a user id is refused too, since
// there is nobody to compare with.
Result<LogoutContext> begin_resume(UserSession& session, std::string_view user_id) {
  auto pending = session.resume_logout();
  if (!pending) return fail("No logout is pending");
  if (!pending->user_id || *pending->user_id != user_id) return fail("Logout user does not match");
  return *pending;
}

// Nothing is stopped or locked here, since the same user returns. The pending logout's ticket
// tells the session which sign-out is being undone.
Result<> finish_resume(UserSession& session, const TokenCheck& verify, std::string_view user_id,
                       std::string auth_token, const LogoutContext& pending) {
  if (auto verified = verify(auth_token, user_id); !verified)
    return fail("Authentication failed: {}", verified.error().message);
  if (auto resumed = session.resume_session_after_failed_logout(pending.ticket, user_id); !resumed) return resumed;
  session.set_auth_token(std::move(auth_token));
  return {};
}

}  // namespace

Result<> set_current_user(host::App& app, UserSession& session, const TokenCheck& verify, std::string_view user_id,
                          std::string auth_token) {
  auto start = begin_login(app, session, user_id);
  if (!start) return std::unexpected(start.error());
  return finish_login(app, session, verify, user_id, std::move(auth_token), *start);
}

Result<> resume_session_after_failed_logout(UserSession& session, const TokenCheck& verify, std::string_view user_id,
                                            std::string auth_token) {
  auto pending = begin_resume(session, user_id);
  if (!pending) return std::unexpected(pending.error());
  return finish_resume(session, verify, user_id, std::move(auth_token), *pending);
}

// Opens a sign-out that may yet be undone: the returned context carries the ticket for the commit.
// Running work is stopped here, but the password session and the last-scribe cache stay as they
// are, since the same user may resume.
Result<LogoutContext> begin_logout(host::App& app, UserSession& session) {
  auto context = session.begin_logout();
  if (!context) return context;
  // The session has left the user, so nothing stopped from here on can deliver for them.
  cancel_local_sessions(app);
  discard_pending_dictation(app);
  if (auto audio = app.try_state<corvale::audio::AudioRecordingManager>()) audio->cancel_recording();
  current_operation::cancel_current_operation(app);
  return context;
}

// Signs out in one call, with no pause in which to resume. Passwords and cache are dealt with
// before the commit, so a refused commit still leaves them locked and cleared, but starts no file
// cleanup.
Result<> clear_current_user(host::App& app, UserSession& session) {
  auto context = session.begin_logout();
  if (!context) return std::unexpected(context.error());
  current_operation::cancel_current_operation(app);
  cancel_local_sessions(app);
  discard_pending_dictation(app);
  if (auto passwords = app.try_state<OfflinePasswordManager>()) {
    if (context->user_id)
      passwords->lock_session(*context->user_id);
    else
      passwords->clear_all_sessions();
  }
  if (auto cache = app.try_state<last_scribe::LastScribeCache>()) cache->clear();
  if (auto committed = session.commit_logout(context->ticket); !committed) return committed;
  start_clean_up(app, context->user_id);
  return {};
}

// The check at the top of the loop ends the retries before the next pause. If the second attempt
// succeeds, the 200 ms pause is skipped; if all three fail, 300 ms have been slept in total. A
// success on the third attempt leaves through the end, past the warning.
Result<> clean_up_with_retry(const std::function<Result<>()>& attempt, util::Clock& clock) {
  static constexpr std::chrono::milliseconds kPauses[] = {100ms, 200ms};
  Result<> last = attempt();
  for (auto pause : kPauses) {
    if (last) return last;
    clock.sleep_for(pause);
    last = attempt();
  }
  if (!last) logger()->warn("Temporary file cleanup failed after retries: {}", last.error().message);
  return last;
}

// A body answering from the fetching thread has no dispatcher around it to turn a throw into the
// call's answer: this does, instead of the responder's shutdown text.
template <class Body>
void answer_later(host::Responder& reply, std::string_view cmd, Body body) {
  // body runs inside the try, so a throw from the token check or the commit becomes an answer
  // under the command's name.
  try {
    reply.respond(body());
  } catch (const std::exception& e) {
    reply.respond(fail("command {} failed: {}", cmd, e.what()));
  }
}

void register_commands(host::CommandTable& table) {
  using namespace host::ipc;
  using Session = std::shared_ptr<UserSession>;

  // Both answer once the certificates are at hand: a sign-in that would wait for a fetch already
  // under way gives its pool thread back and is answered when the fetch lands.
  table.task(
      "set_current_user",
      [](host::App& app, std::string user_id, std::string token, Session session, LaterReply reply) -> Result<> {
        auto start = begin_login(app, *session, user_id);
        if (!start) {
          reply->respond(std::unexpected(start.error()));
          return {};
        }
        auto& verifier = firebase_auth::default_verifier();
        // The callback can outlive this handler, hence the copies of the id, the token and start,
        // and the shared session. app is held by reference and must outlive the callback. The
        // lambda is mutable so that the token can be moved out of it at the end.
        verifier.when_ready_to_verify(token, [&app, user_id, token, session, reply, start = *start]() mutable {
          answer_later(*reply, "set_current_user", [&] {
            return to_answer(finish_login(app, *session, firebase_auth::verify_token_for_user, user_id,
                                          std::move(token), start));
          });
        });
        return {};
      },
      AppRef{}, Arg<std::string>{"userId"}, Arg<std::string>{"authToken"}, State<UserSession>{"session"}, Reply{});
  table.task(
      "resume_session_after_failed_logout",
      [](std::string user_id, std::string token, Session session, LaterReply reply) -> Result<> {
        auto pending = begin_resume(*session, user_id);
        if (!pending) {
          reply->respond(std::unexpected(pending.error()));
          return {};
        }
        auto& verifier = firebase_auth::default_verifier();
        verifier.when_ready_to_verify(token, [user_id, token, session, reply, pending = *pending]() mutable {
          answer_later(*reply, "resume_session_after_failed_logout", [&] {
            return to_answer(finish_resume(*session, firebase_auth::verify_token_for_user, user_id, std::move(token),
                                           pending));
          });
        });
        return {};
      },
      Arg<std::string>{"userId"}, Arg<std::string>{"authToken"}, State<UserSession>{"session"}, Reply{});
  table.direct(
      "begin_logout",
      [](host::App& app, Session session) -> Result<json> {
        auto context = begin_logout(app, *session);
        if (!context) return std::unexpected(context.error());
        return json(context->to_json());
      },
      AppRef{}, State<UserSession>{"session"});
  table.direct(
      "commit_logout", [](uint64_t ticket, Session session) { return session->commit_logout(ticket); },
      Arg<uint64_t>{"ticket"}, State<UserSession>{"session"});
  table.direct(
      "resume_logout",
      [](Session session) -> Result<json> {
        auto pending = session->resume_logout();
        return pending ? json(pending->to_json()) : json(nullptr);
      },
      State<UserSession>{"session"});
  table.direct(
      "clear_current_user", [](host::App& app, Session session) { return clear_current_user(app, *session); }, AppRef{},
      State<UserSession>{"session"});
  table.direct(
      "get_current_user",
      [](Session session) -> Result<json> {
        auto id = session->get_user_id();
        return id ? json(*id) : json(nullptr);
      },
      State<UserSession>{"session"});
  // Unlike get_current_user, which answers null, this fails when the session has no context to
  // give, so a caller does not receive an empty one.
  table.direct(
      "get_operation_context",
      [](Session session) -> Result<json> {
        auto context = session->operation_context();
        if (!context) return fail("Authentication required: No active user");
        return json(context->to_json());
      },
      State<UserSession>{"session"});
  table.direct(
      "validate_operation_context",
      [](OperationContext context, Session session) -> Result<bool> { return session->is_current(context); },
      Arg<OperationContext>{"context"}, State<UserSession>{"session"});
  table.direct(
      "complete_recording_operation",
      [](OperationContext context, Session session) -> Result<> {
        session->finish_recording(context);
        return {};
      },
      Arg<OperationContext>{"context"}, State<UserSession>{"session"});
}

}  // namespace corvale::commands::user_session
