#pragma once
// The streaming mirror of a local dictation: the phrases of a chunked session, each announced as
// `transcript-chunk` in real-time mode (the front end inserts it while the user still speaks) or
// only collected otherwise, and summed up at the stop as `streaming-session-complete`.
//
// Owner: set-up creates one StreamingTranscriptionManager (create, with the settings store and the
// app's events) and registers it as managed state. At most one session exists; a start replaces
// the old one without an event.
//
//   no session -> session            [start_streaming_session]
//   session    -> phrases expected   [expect_phrase, from the chunked dispatch]
//              -> phrases accepted   [accept_phrase, from the inference worker]
//   session    -> no session         [finalize_session, cancel_session, cancel_session_for, a new start]
//
// Threads: the shortcut path, the chunked session's dispatch (under its slot), the inference
// worker and the stop task. One mutex guards the slot; accept_phrase and cancel_session emit while
// holding it (so phrases reach the pages in the order they were accepted), the others emit after
// releasing it. Nothing here calls back into another manager, so any caller may hold its own locks.
//
// Every call with a context that is not the session's (all four fields) does nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "identity/user_session.h"
#include "settings/settings.h"
#include "util/clock.h"
#include "util/result.h"

namespace corvale::streaming {

using user_session::OperationContext;

enum class StreamingMode : uint8_t { Disabled = 0, RealTime = 1, Accumulating = 2 };
std::string_view to_string(StreamingMode mode);

struct StreamingFinalization {
  std::string session_id;
  OperationContext context;
  std::string transcript;  // the non-empty phrases in sequence order, single spaces
  std::chrono::steady_clock::duration elapsed{};
  uint32_t expected = 0;
  uint32_t phrases = 0;  // stored phrases
  StreamingMode mode = StreamingMode::Disabled;
};

// Sends one event to the pages; the error when it cannot be sent.
using EventSink = std::function<Result<>(std::string_view event, const nlohmann::json& payload)>;

class StreamingTranscriptionManager {
 public:
  struct Deps {
    settings::SettingsStore* settings = nullptr;  // read at every start for the mode; none: the defaults
    EventSink emit = {};                          // none: the events reach no page, as with no window open
    util::Clock* clock = nullptr;                 // none: the system clock
  };
  static std::shared_ptr<StreamingTranscriptionManager> create(Deps deps);
  StreamingTranscriptionManager(const StreamingTranscriptionManager&) = delete;
  StreamingTranscriptionManager& operator=(const StreamingTranscriptionManager&) = delete;

  // The session id; the emission's error when `streaming-session-started` cannot be sent (the
  // session stays in place).
  Result<std::string> start_streaming_session(std::string_view binding_id, const OperationContext& context);
  void expect_phrase(const OperationContext& context, uint32_t sequence);
  // Stores the first text of an expected sequence; in RealTime announces it.
  void accept_phrase(const OperationContext& context, uint32_t sequence, std::string_view text);
  StreamingMode get_current_mode(const OperationContext& context) const;
  std::optional<StreamingFinalization> finalize_session(const OperationContext& context);
  // True when `streaming-session-complete` was sent. `transcript` replaces the joined phrases.
  bool emit_completion(const StreamingFinalization& finalization, const std::optional<std::string>& transcript);
  void cancel_session();
  void cancel_session_for(const OperationContext& context);

 private:
  struct Session {
    std::string id;
    OperationContext context;
    std::chrono::steady_clock::time_point started;
    std::map<uint32_t, std::string> phrases;
    uint32_t expected = 0;
    StreamingMode mode = StreamingMode::Disabled;
  };

  explicit StreamingTranscriptionManager(Deps deps);

  Deps deps_;
  util::Clock& clock_;
  mutable std::mutex mu_;
  std::optional<Session> session_;
};

}  // namespace corvale::streaming
