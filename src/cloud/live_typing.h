#pragma once
// Live typing: while a live cloud dictation runs, each newly committed piece of formatted text is
// typed as keystrokes into the application that was frontmost when the session started, for as
// long as it stays frontmost, and what was typed is recorded so the stop task can type the rest
// (release_action) and later swap the raw words for a polished version.
//
//   auto inserter = make_realtime_inserter(app);   // at the session's start
//   inserter->on_committed(formatter.output());     // by the live text pipeline, as it grows
//   switch (inserter->release_action(final_text).kind) { ... }   // by the stop task
//
// Owner: shared between the live session task (through its pipeline) and ActiveLiveSession; the
// stop task gets it from finish_live_session. Nothing resets it.
// States: Active -> Stopped  [on_committed: no target, or another application frontmost]
//         Active -> Diverged [on_committed: the new text no longer continues the typed text]
//         Active -> Failed   [on_committed: typing failed or did not answer within 5 s]
// The three are final.
// Threads and locks: one mutex, the planner's, held for the whole of every call, including
// on_committed's wait (up to 5 s) for the main thread; so a release_action waits for a typing call
// in progress. Call from a blocking thread (the runtime's blocking pool, the stop task), never from
// an io thread or the main thread (the typing runs there: it would wait on itself).
// Errors: none reported; typing failures turn the state to Failed without a log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvale::host {
class App;
}

namespace corvale::cloud_dictation {

// The part of `current` that follows what `previous` covers, compared tolerantly (letter case,
// white space runs, the tolerated punctuation); none when `current` does not continue `previous`.
// The result is a slice of `current`.
std::optional<std::string_view> extract_tolerant_suffix(std::string_view previous, std::string_view current);
// ! " ' , - . : ; ? – — ‘ ’ “ ”
bool is_tolerated_punctuation(char32_t c);

// In this order.
enum class InsertionState { Stopped, Failed, Diverged, Active };

struct LiveReleaseAction {
  enum class Kind { NothingLeft, Remainder, NotTypedYet, GiveUp };  // in this order
  Kind kind = Kind::NotTypedYet;
  std::string remainder;  // Remainder only; already carries its leading space when one is needed
  bool operator==(const LiveReleaseAction&) const = default;
};

struct InsertionPlanner {
  std::string committed_text;  // the formatted text the typed text corresponds to
  std::string inserted_text;   // the raw text really typed, then the remainder the stop task typed
  bool leading_space = false;
  InsertionState state = InsertionState::Active;
};

// What live typing needs of the desktop.
struct LiveTypingDeps {
  std::function<int32_t()> frontmost_pid;  // 0 when none or Corvale itself
  // Types the text on the main thread and waits at most 5 s for the outcome; a timeout is an error.
  std::function<Result<>(const std::string&)> type;
};
inline constexpr std::chrono::seconds kLiveTypingWait{5};

// native::cv_frontmost_pid and main_thread_jobs::type_on_main_thread with the 5 s wait.
LiveTypingDeps desktop_typing(host::App& app);

class RealtimeInserter {
 public:
  RealtimeInserter(LiveTypingDeps deps, std::optional<int32_t> target_pid, bool leading_space);

  void on_committed(const std::string& committed);
  LiveReleaseAction release_action(const std::string& final_text);
  std::string inserted_raw_text();
  void record_remainder_inserted(const std::string& text);

  std::optional<int32_t> target_pid() const { return target_pid_; }
  InsertionPlanner planner();  // a copy, for tests and logs

 private:
  LiveTypingDeps deps_;
  const std::optional<int32_t> target_pid_;
  std::mutex mu_;
  InsertionPlanner planner_;
};

// The frontmost application now (none when it is Corvale) and its leading-space flag.
std::shared_ptr<RealtimeInserter> make_realtime_inserter(host::App& app);

}  // namespace corvale::cloud_dictation
