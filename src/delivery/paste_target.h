#pragma once
// The paste target of the current operation (one recording, or one streaming output): at its
// start the accessibility worker captures the focused field under a fresh token; insertions
// re-focus and verify through that token; `complete` or `clear_operation` gives the focus back
// and forgets it. One target and one operation at a time: a new recording replaces both.
//
// Owner: managed state, built once at set-up with its TargetWorker inside (the worker lives as
// long as the session) and shared by every thread.
//
// States: idle (no token, no operation) -> recording_started -> tracking without target (no
// token: our own window had the focus, the workspace binding, or the capture failed) or tracking
// with target (token present). complete(token) -> idle from tracking with target;
// clear_operation(id) of the tracked operation -> idle from either tracking state.
//
// Locks: `mu_` guards only SessionState. It is held across the worker calls of
// recording_started (a capture waits up to 1 s, each cancel up to 200 ms), of the second half of
// complete and of clear_operation, and released around the longer restore, verify and give-back
// calls, which re-check the token afterwards. `mu_` may be held while the worker's sender lock is
// taken, never the reverse.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/target_worker.h"
#include "util/uuid.h"

namespace corvale::paste_target {

struct SessionState {
  std::optional<std::string> token;
  bool operation_active = false;
  util::Uuid operation_id{};
  FieldLines lines = FieldLines::Multi;  // of the captured field, while there is a token
};

class PasteTargetSession {
 public:
  // Built by its constructor, not by create(Deps): it takes nothing from the application or
  // another manager; it starts its own accessibility worker unless a test hands it one.
  explicit PasteTargetSession(
      std::unique_ptr<focus_target::TargetWorker> worker = std::make_unique<focus_target::TargetWorker>())
      : worker_(std::move(worker)) {}

  std::optional<std::string> recording_started(bool capture_enabled, bool targeting, const util::Uuid& operation_id,
                                               bool compatibility_allowed);
  std::optional<std::string> active_token() const;
  bool restore_and_verify(const std::string& token);
  InsertionResult verify_insertion(const std::string& token);
  bool complete(const std::string& token);
  bool clear_operation(const util::Uuid& operation_id);
  // True while `token` is still the current target: it stays remembered for further insertions.
  bool retain(const std::string& token) const;
  // What the current target can hold (Multi when there is none).
  FieldLines target_lines() const;

  SessionState state() const;  // a copy, for diagnostics and tests

 private:
  mutable std::mutex mu_;
  SessionState state_;
  std::unique_ptr<focus_target::TargetWorker> worker_;
};

}  // namespace corvale::paste_target
