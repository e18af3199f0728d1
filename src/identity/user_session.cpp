/*
 * Reads and writes operation contexts as JSON and carries out the session's changes of phase,
 * recording and token. The JSON readers check the overall shape first and then the fields, and
 * stop at the first problem, so one error is reported. In the session, each public method takes
 * mu_ once and works on state_, while is_current_locked expects its caller to hold mu_ already. A
 * method that changes the user checks its ticket or phase, then advances the counters, and only
 * then clears or replaces anything, so a refusal leaves phase, recording and token as they were.
 */
#include "identity/user_session.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

namespace corvale::user_session {

namespace {

using nlohmann::json;

// The order is part of the format: entry i names the value that from_json puts in slot i, and
// read_fields picks the reader by slot. The array form uses the same positions, so moving a name
// here would make the two forms disagree.
constexpr std::string_view kFields[4] = {"userId", "userGeneration", "recordingGeneration", "operationId"};

// How a value is named in a reader error ("string \"x\"", "integer `5`", "map", ...).
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // dump() adds the quotes and escapes the content, so a quote or line break in the input cannot
    // break up the message.
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<std::string> read_user_id(const json& v) {
  if (!v.is_string()) return fail("invalid type: {}, expected a string", describe(v));
  return v.get<std::string>();
}

// The JSON parser stores non-negative integers as unsigned, so a signed one from parsed text is
// negative: -1 gives "invalid value: integer `-1`, expected u64", while 5.0 and "5" give "invalid
// type". The unsigned test must come first, because is_number_integer is true for unsigned numbers
// as well.
Result<uint64_t> read_generation(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return fail("invalid value: {}, expected u64", describe(v));
  return fail("invalid type: {}, expected u64", describe(v));
}

Result<util::Uuid> read_operation_id(const json& v) {
  if (!v.is_string()) return fail("invalid type: {}, expected a UUID string", describe(v));
  auto uuid = util::Uuid::parse(v.get_ref<const std::string&>());
  if (!uuid) return fail("UUID parsing failed: {}", uuid.error().message);
  return *uuid;
}

// All four pointers must be set. The values are read in slot order, so with several bad fields the
// error names the first in that order, wherever the input had it.
Result<OperationContext> read_fields(const std::array<const json*, 4>& values) {
  OperationContext c;
  auto user_id = read_user_id(*values[0]);
  if (!user_id) return std::unexpected(user_id.error());
  auto ug = read_generation(*values[1]);
  if (!ug) return std::unexpected(ug.error());
  auto rg = read_generation(*values[2]);
  if (!rg) return std::unexpected(rg.error());
  auto op = read_operation_id(*values[3]);
  if (!op) return std::unexpected(op.error());
  return OperationContext{std::move(*user_id), *ug, *rg, *op};
}

// Refuses at the largest value instead of wrapping to 0, since a counter that started again could
// make an old ticket or generation match once more. On failure the counter is unchanged.
Result<void> advance(uint64_t& counter, std::string_view name) {
  if (counter == std::numeric_limits<uint64_t>::max()) return fail("{} exhausted", name);
  ++counter;
  return {};
}

}  // namespace

// ---------------------------------------------------------------- OperationContext JSON

nlohmann::ordered_json OperationContext::to_json() const {
  return nlohmann::ordered_json{{"userId", user_id},
                                {"userGeneration", user_generation},
                                {"recordingGeneration", recording_generation},
                                {"operationId", operation_id.to_string()}};
}

Result<OperationContext> OperationContext::from_json(const json& value) {
  // Pointers into the caller's value, not copies; they are used only during this call.
  std::array<const json*, 4> values{};
  if (value.is_array()) {
    if (value.size() != 4)
      return fail("invalid length {}, expected struct OperationContext with 4 elements", value.size());
    for (size_t i = 0; i < 4; ++i) values[i] = &value[i];
    return read_fields(values);
  }
  if (!value.is_object()) return fail("invalid type: {}, expected struct OperationContext", describe(value));
  // All keys are looked up before a value is checked, so {"userId": 5} is answered with "missing
  // field `userGeneration`" and not with the wrong type of userId.
  for (size_t i = 0; i < 4; ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) return fail("missing field `{}`", kFields[i]);
    values[i] = &*it;
  }
  return read_fields(values);
}

Result<OperationContext> OperationContext::parse(std::string_view json_text) {
  // The parsed object keeps only the last of two equal keys, so duplicates are caught while parsing.
  std::set<std::string, std::less<>> seen;
  std::optional<std::string> duplicate;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means the keys of the outermost object: a "userId" nested deeper is no duplicate.
    // Unknown keys may repeat, as from_json ignores them.
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool known = std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields);
      if (known && !seen.insert(key).second && !duplicate) duplicate = key;
    }
    // True keeps the element; false would make the parser drop it from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(json_text, watch);
  } catch (const json::exception& e) {
    return fail("{}", e.what());
  }
  // Comes after the whole text has parsed, so a syntax error is reported before a duplicate, and
  // before from_json, so a duplicate is reported before a missing or mistyped field.
  if (duplicate && value.is_object()) return fail("duplicate field `{}`", *duplicate);
  return from_json(value);
}

nlohmann::ordered_json LogoutContext::to_json() const {
  nlohmann::ordered_json out;
  out["userId"] = user_id ? nlohmann::ordered_json(*user_id) : nlohmann::ordered_json(nullptr);
  out["ticket"] = ticket;
  return out;
}

// ---------------------------------------------------------------- UserSession

UserSessionState UserSession::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<std::string> UserSession::get_user_id() const {
  std::lock_guard lock(mu_);
  if (auto* a = std::get_if<Active>(&state_.phase)) return a->user_id;
  return std::nullopt;
}

// None has two meanings here: no user is active, or one is active whose token has not been set
// yet.
std::optional<std::string> UserSession::get_auth_token() const {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<Active>(state_.phase)) return std::nullopt;
  return state_.auth_token;
}

// Needs no phase check, because commit_login of another user and begin_logout clear the recording
// when they leave the old phase.
std::optional<OperationContext> UserSession::recording_context() const {
  std::lock_guard lock(mu_);
  return state_.current_recording;
}

std::optional<OperationContext> UserSession::operation_context() const {
  std::lock_guard lock(mu_);
  auto* a = std::get_if<Active>(&state_.phase);
  if (!a) return std::nullopt;
  return OperationContext{a->user_id, state_.user_generation, state_.recording_generation, util::Uuid::new_v4()};
}

// The caller holds mu_. An empty current_recording equals no context, so after a finish or cancel
// the answer is false even where user and generations still match.
bool UserSession::is_current_locked(const OperationContext& c) const {
  auto* a = std::get_if<Active>(&state_.phase);
  return a && a->user_id == c.user_id && state_.user_generation == c.user_generation &&
         state_.recording_generation == c.recording_generation && state_.current_recording == c;
}

bool UserSession::is_current(const OperationContext& context) const {
  std::lock_guard lock(mu_);
  return is_current_locked(context);
}

bool UserSession::is_finishing() const {
  std::lock_guard lock(mu_);
  // Finishing, cancelling and logging out leave the old id in finishing, so it counts only when it
  // equals the id of the recording that is current now.
  return state_.current_recording && state_.finishing == state_.current_recording->operation_id;
}

// Leaves the phase alone, so a signed-in user stays active while a login is tried. If one call
// answers 4 and the next 5, commit_login(4) fails from then on.
Result<uint64_t> UserSession::begin_auth_transition() {
  std::lock_guard lock(mu_);
  if (auto r = advance(state_.auth_transition, "Authentication transition"); !r) return std::unexpected(r.error());
  return state_.auth_transition;
}

Result<void> UserSession::commit_login(uint64_t ticket, std::string_view user_id) {
  std::lock_guard lock(mu_);
  if (ticket != state_.auth_transition) return fail("Authentication transition was superseded");
  // Returning before the counters move keeps a running recording of the same user current.
  if (auto* a = std::get_if<Active>(&state_.phase); a && a->user_id == user_id) return {};  // token refresh
  if (auto r = advance(state_.user_generation, "User generation"); !r) return r;
  if (auto r = advance(state_.recording_generation, "Recording generation"); !r) return r;
  state_.current_recording.reset();
  // Goes before the new user becomes active, so that user cannot be given the previous one's
  // token.
  state_.auth_token.reset();
  state_.phase = Active{std::string(user_id)};
  return {};
}

// Call it after commit_login: outside Active the token is dropped without an error, and a login of
// another user clears one set earlier.
void UserSession::set_auth_token(std::string token) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<Active>(state_.phase)) state_.auth_token = std::move(token);
}

Result<LogoutContext> UserSession::begin_logout() {
  std::lock_guard lock(mu_);
  // Answered before any counter moves; advancing here would invalidate the ticket the first caller
  // still has to commit.
  if (auto* l = std::get_if<LoggingOut>(&state_.phase)) return LogoutContext{l->user_id, l->ticket};
  std::optional<std::string> leaving;
  if (auto* a = std::get_if<Active>(&state_.phase)) leaving = a->user_id;
  // This also overtakes a login in progress: if it holds ticket 3, the logout gets 4 and
  // commit_login(3) fails.
  if (auto r = advance(state_.auth_transition, "Authentication transition"); !r) return std::unexpected(r.error());
  if (auto r = advance(state_.user_generation, "User generation"); !r) return std::unexpected(r.error());
  if (auto r = advance(state_.recording_generation, "Recording generation"); !r) return std::unexpected(r.error());
  state_.current_recording.reset();
  state_.auth_token.reset();
  if (leaving) state_.phase = LoggingOut{*leaving, state_.auth_transition};
  return LogoutContext{leaving, state_.auth_transition};
}

Result<void> UserSession::commit_logout(uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (auto* l = std::get_if<LoggingOut>(&state_.phase)) {
    // The first comparison ties the ticket to this logout; the second shows that no login has
    // begun since.
    if (ticket == l->ticket && ticket == state_.auth_transition) {
      state_.phase = SignedOut{};
      state_.auth_token.reset();
      return {};
    }
  } else if (std::holds_alternative<SignedOut>(state_.phase) && ticket == state_.auth_transition) {
    // Reached when nobody was signed in at begin_logout, or when this ticket has already been
    // committed: a repeated commit succeeds until a newer transition begins.
    return {};
  }
  return fail("Logout transition was superseded");
}

std::optional<LogoutContext> UserSession::resume_logout() const {
  std::lock_guard lock(mu_);
  if (auto* l = std::get_if<LoggingOut>(&state_.phase)) return LogoutContext{l->user_id, l->ticket};
  return std::nullopt;
}

Result<void> UserSession::resume_session_after_failed_logout(uint64_t ticket, std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto* l = std::get_if<LoggingOut>(&state_.phase);
  if (!l || l->user_id != user_id || ticket != l->ticket || ticket != state_.auth_transition)
    return fail("Logout transition was superseded");
  // Moving on again keeps contexts from before the logout stale although the same user returns:
  // with user generation 2 before, the logout makes it 3 and this makes it 4.
  if (auto r = advance(state_.user_generation, "User generation"); !r) return r;
  if (auto r = advance(state_.recording_generation, "Recording generation"); !r) return r;
  state_.current_recording.reset();
  state_.phase = Active{std::string(user_id)};
  return {};
}

std::optional<OperationContext> UserSession::begin_recording_internal(bool exclusive) {
  std::lock_guard lock(mu_);
  auto* a = std::get_if<Active>(&state_.phase);
  if (!a || (exclusive && state_.current_recording)) return std::nullopt;
  // Advanced before the context is built, so the context carries the new number and one it
  // replaces no longer matches.
  if (!advance(state_.recording_generation, "Recording generation")) return std::nullopt;
  state_.current_recording =
      OperationContext{a->user_id, state_.user_generation, state_.recording_generation, util::Uuid::new_v4()};
  state_.finishing.reset();
  return state_.current_recording;
}

// A claim leaves the recording current, so work under with_recording_authorization still runs
// until finish_recording.
bool UserSession::claim_recording_stop(const OperationContext& context) {
  std::lock_guard lock(mu_);
  if (!is_current_locked(context) || state_.finishing == context.operation_id) return false;
  state_.finishing = context.operation_id;
  return true;
}

void UserSession::finish_recording(const OperationContext& context) {
  std::lock_guard lock(mu_);
  // The comparison makes a late finish of a replaced recording harmless to the one that took its
  // place.
  if (state_.current_recording == context) state_.current_recording.reset();
}

void UserSession::cancel_recording() {
  std::lock_guard lock(mu_);
  (void)advance(state_.recording_generation, "Recording generation");  // an exhausted counter still cancels
  state_.current_recording.reset();
}

}  // namespace corvale::user_session
