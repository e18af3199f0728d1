/*
 * Ties each operation to the field captured for it by means of a token, and refuses work for a
 * token that is no longer current. Slow worker calls run between two token checks, so a recording
 * that starts meanwhile wins.
 */
#include "delivery/paste_target.h"

namespace corvale::paste_target {

std::optional<std::string> PasteTargetSession::recording_started(bool capture_enabled, bool targeting,
                                                                 const util::Uuid& operation_id,
                                                                 bool compatibility_allowed) {
  std::lock_guard l(mu_);
  // The old target is dropped even when the new operation will not have one.
  if (auto old = std::exchange(state_.token, std::nullopt)) worker_->cancel(*old);
  state_.operation_active = true;
  state_.operation_id = operation_id;
  if (!targeting) return std::nullopt;
  auto token = util::Uuid::new_v4().to_string();
  if (capture_enabled) {
    if (auto lines = worker_->capture(token, compatibility_allowed)) {
      // The token is stored only once the capture has succeeded, so a stored token always came
      // from a successful capture.
      state_.token = token;
      state_.lines = *lines;
      return token;
    }
  }
  worker_->cancel(token);  // the worker may hold an entry without target for it
  return std::nullopt;
}

std::optional<std::string> PasteTargetSession::active_token() const {
  std::lock_guard l(mu_);
  return state_.token;
}

bool PasteTargetSession::retain(const std::string& token) const {
  std::lock_guard l(mu_);
  return state_.token && *state_.token == token;
}

bool PasteTargetSession::restore_and_verify(const std::string& token) {
  if (!retain(token)) return false;
  const bool restored = worker_->restore_and_verify(token);
  return restored && retain(token);  // a target replaced meanwhile counts as not restored
}

InsertionResult PasteTargetSession::verify_insertion(const std::string& token) {
  if (!retain(token)) return InsertionResult::NotInserted;
  const auto result = worker_->verify_insertion(token);
  // A result for a target replaced during the call is discarded.
  return retain(token) ? result : InsertionResult::NotInserted;
}

bool PasteTargetSession::complete(const std::string& token) {
  if (!retain(token)) return false;
  const bool given_back = worker_->restore_previous_focus(token);
  std::lock_guard l(mu_);
  // A new recording may have begun while the focus was given back; its token and operation must
  // then stay untouched.
  if (!state_.token || *state_.token != token) return false;
  worker_->cancel(token);
  state_.token.reset();
  state_.operation_active = false;
  return given_back;
}

bool PasteTargetSession::clear_operation(const util::Uuid& operation_id) {
  std::lock_guard l(mu_);
  // A late call for an earlier operation must not clear the current one.
  if (!state_.operation_active || state_.operation_id != operation_id) return false;
  if (auto old = std::exchange(state_.token, std::nullopt)) worker_->cancel(*old);
  state_.operation_active = false;
  return true;
}

FieldLines PasteTargetSession::target_lines() const {
  std::lock_guard l(mu_);
  // `lines` keeps its last value after the token is gone, so it counts only alongside one.
  return state_.token ? state_.lines : FieldLines::Multi;
}

SessionState PasteTargetSession::state() const {
  std::lock_guard l(mu_);
  return state_;
}

}  // namespace corvale::paste_target
