#pragma once
// Who is signed in, which recording is current, and whether a piece of work still belongs to them.
//
// Three counters make stale work detectable without a list of outstanding operations: the user
// generation (every change of user, every logout, every undone logout), the recording generation
// (every recording start and cancel, and every user change) and the authentication transition
// (every login or logout that begins; its value is the ticket that lets a later transition
// supersede an earlier one).
//
// Owner: set-up registers one UserSession as managed state, signed out; it owns no thread and
// needs no stopping.
//
// The phase (t: a ticket from begin_auth_transition or begin_logout, current while it equals the
// authentication transition):
//   SignedOut|LoggingOut|Active{v} -> Active{u}  [commit_login(t, u), v other than u; counters
//                                                 advanced, recording and token cleared]
//   Active{u} -> Active{u}                       [commit_login(t, u): a token refresh, no change]
//   Active{u} -> LoggingOut{u, t}                [begin_logout; counters advanced, cleared]
//   SignedOut -> SignedOut                       [begin_logout: answers {none, t}; counters advanced]
//   LoggingOut{u, t} -> LoggingOut{u, t}         [begin_logout: answers the same {u, t}]
//   LoggingOut{u, t} -> SignedOut                [commit_logout(t)]
//   LoggingOut{u, t} -> Active{u}                [resume_session_after_failed_logout(t, u); the
//                                                 token stays cleared until set_auth_token]
// The recording, inside Active:
//   none -> C                      [begin_recording_internal]
//   C -> C' (C stale)              [begin_recording_internal(false); with exclusive set it is
//                                   refused while C is current]
//   C -> C finishing               [claim_recording_stop(C): true once]
//   C (finishing or not) -> none   [finish_recording(C)]
//   any -> none (C stale)          [cancel_recording; and commit_login of another user,
//                                   begin_logout, resume_session_after_failed_logout]
//
// Invariants:
//   1. A context is current only while the phase is Active for its user, both generations match
//      and it equals the current recording: a context from operation_context() never is.
//   2. A current recording exists only in Active, for the active user and user generation.
//   3. The token is held only in Active; every change of user and every logout clears it.
//   4. Only the newest ticket commits or resumes; an older one fails with "Authentication
//      transition was superseded" or "Logout transition was superseded" and changes nothing. A
//      login begun during a pending logout supersedes it, so a failed login leaves LoggingOut
//      whose ticket no longer commits.
//   5. The counters only grow; one already at its largest value fails its operation with
//      "{name} exhausted" (counters advanced before it in that operation stay advanced);
//      begin_recording_internal then answers none, and cancel_recording still clears.
//   6. Of concurrent claim_recording_stop calls for one recording exactly one answers true.
//
// Threads: any thread (direct commands, the shortcut handler and the paste on the main thread;
// task commands on the pool; the dictation's stop task; the inference worker through its currency
// checks). Every call takes the session lock for its whole run and blocks on nothing else, except
// with_recording_authorization, which holds it while its action runs: a paste keystroke, a note
// written to the local store (which may wait for the user's sealing lock, held exclusively across
// a change of offline password, and for SQLite's file lock up to 5 s) or a clipboard write. Every
// other caller of the session, the main thread included, waits that long.
//
// Lock order: the session lock comes first. An action run by with_recording_authorization may take
// the last-note cache lock, the user's sealing lock and the offline-password sessions lock
// (through the notes store) and the clipboard; code that holds any of those must not ask for the
// session lock. The lock is not re-entrant: an action must not call back into the session.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"
#include "util/uuid.h"

namespace corvale::user_session {

// The identity of one operation; also the record of the current recording.
struct OperationContext {
  std::string user_id;
  uint64_t user_generation = 0;
  uint64_t recording_generation = 0;
  util::Uuid operation_id;

  bool operator==(const OperationContext&) const = default;

  // {"userId", "userGeneration", "recordingGeneration", "operationId"} in this order.
  nlohmann::ordered_json to_json() const;

  // Reads an IPC argument: an object with the four keys in any order (unknown keys ignored), or
  // an array of exactly the four values in field order.
  static Result<OperationContext> from_json(const nlohmann::json& value);

  // Like from_json, from the text of the argument, so that a key given twice is refused.
  static Result<OperationContext> parse(std::string_view json_text);
};

// The reply that starts a logout.
struct LogoutContext {
  std::optional<std::string> user_id;  // none when nobody was signed in
  uint64_t ticket = 0;

  bool operator==(const LogoutContext&) const = default;
  nlohmann::ordered_json to_json() const;  // {"userId": text or null, "ticket": number}
};

struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
struct Active {
  std::string user_id;
  bool operator==(const Active&) const = default;
};
struct LoggingOut {
  std::string user_id;
  uint64_t ticket = 0;
  bool operator==(const LoggingOut&) const = default;
};
using SessionPhase = std::variant<SignedOut, Active, LoggingOut>;

struct UserSessionState {
  SessionPhase phase = SignedOut{};
  std::optional<OperationContext> current_recording;
  std::optional<std::string> auth_token;
  uint64_t user_generation = 0;
  uint64_t recording_generation = 0;
  uint64_t auth_transition = 0;
  std::optional<util::Uuid> finishing;  // operation id of the recording whose stop was claimed
};

class UserSession {
 public:
  // Built by its constructor, not by create(Deps): it takes nothing from the application or
  // another manager. The second constructor starts from a given state, for tests.
  UserSession() = default;
  explicit UserSession(UserSessionState initial) : state_(std::move(initial)) {}
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  // A copy of the whole state, for diagnostics and tests.
  UserSessionState snapshot() const;

  // Queries.
  std::optional<std::string> get_user_id() const;
  std::optional<std::string> get_auth_token() const;
  std::optional<OperationContext> recording_context() const;
  // A new context for the active user with a fresh operation id on every call; nothing is stored.
  std::optional<OperationContext> operation_context() const;
  bool is_current(const OperationContext& context) const;
  bool is_finishing() const;

  // Authentication transitions.
  Result<uint64_t> begin_auth_transition();
  Result<void> commit_login(uint64_t ticket, std::string_view user_id);
  void set_auth_token(std::string token);  // kept only while a user is active
  Result<LogoutContext> begin_logout();
  Result<void> commit_logout(uint64_t ticket);
  std::optional<LogoutContext> resume_logout() const;
  Result<void> resume_session_after_failed_logout(uint64_t ticket, std::string_view user_id);

  // Recording operations. An exclusive start is refused while a recording is current; a
  // non-exclusive one replaces it.
  std::optional<OperationContext> begin_recording_internal(bool exclusive);
  bool claim_recording_stop(const OperationContext& context);
  void finish_recording(const OperationContext& context);
  void cancel_recording();

  // Runs the action under the session lock, only while the context is current, and returns its
  // result; the check and the action are one atomic step. The action returns a Result.
  template <class Action>
  auto with_recording_authorization(const OperationContext& context, Action&& action)
      -> std::invoke_result_t<Action&&> {
    std::lock_guard lock(mu_);
    if (!is_current_locked(context)) return fail("Operation context is stale");
    return std::forward<Action>(action)();
  }

 private:
  bool is_current_locked(const OperationContext& context) const;

  mutable std::mutex mu_;
  UserSessionState state_;
};

}  // namespace corvale::user_session
