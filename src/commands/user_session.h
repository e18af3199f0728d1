#pragma once
// The session commands: the front end tells the back end who is signed in (after verifying the
// identity token), runs the two-phase sign-out around the provider's own, and asks for and checks
// operation contexts. Everything of a departing user is stopped and locked before another user's
// work can begin; no session lock is held across the steps, the transition tickets decide races.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/ipc.h"
#include "identity/user_session.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::host::ipc {
// The `context` argument. Reads the already parsed payload, so a key given twice cannot be
// refused here: the payload keeps the last one.
template <>
struct Reader<corvale::user_session::OperationContext> {
  static std::expected<corvale::user_session::OperationContext, std::string> read(const json& value);
};
}  // namespace corvale::host::ipc

namespace corvale::commands::user_session {

using corvale::user_session::LogoutContext;
using corvale::user_session::OperationContext;
using corvale::user_session::UserSession;

// Verifies an identity token for a user id (blocking: it may fetch the signing certificates).
using TokenCheck = std::function<Result<void>(std::string_view token, std::string_view user_id)>;

Result<> set_current_user(host::App& app, UserSession& session, const TokenCheck& verify, std::string_view user_id,
                          std::string auth_token);
Result<> resume_session_after_failed_logout(UserSession& session, const TokenCheck& verify, std::string_view user_id,
                                            std::string auth_token);
Result<LogoutContext> begin_logout(host::App& app, UserSession& session);
Result<> clear_current_user(host::App& app, UserSession& session);

// Up to three attempts, 100 ms and then 200 ms apart; a last failure is logged as a warning.
// Answers the outcome of the last attempt.
Result<> clean_up_with_retry(const std::function<Result<>()>& attempt, util::Clock& clock = util::system_clock());

void register_commands(host::CommandTable& table);

}  // namespace corvale::commands::user_session
