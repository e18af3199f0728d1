#pragma once
// The accessibility worker: one thread, "target-worker", performs every Accessibility operation
// on a remembered paste target, one command at a time in arrival order. It owns a table from
// target token to what was remembered (the captured field, the focus it replaced, the baseline
// value); nothing else touches the table.
//
// Owner: one TargetWorker per process, inside PasteTargetSession (paste_target.h), living as
// long as it. Any thread may call the handle; each call sends a command and waits for the answer
// on a one-slot channel up to its limit (capture 1 s, restore 900 ms, verify 1 s, give-back
// 900 ms, cancel 200 ms), answering its failure value on a timeout, after shutdown or when the
// thread never started. A late answer is dropped; the worker's change to its table stands.
//
// Locks: `sender_mu_` only while a command is sent (never while waiting); `thread_mu_` only at
// destruction. The session mutex may be held while `sender_mu_` is taken, never the reverse.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "util/channel.h"

namespace corvale::paste_target {

// The verdict on one paste.
enum class InsertionResult : uint8_t {
  Changed = 0,       // the target kept the focus and its value differs from the baseline
  Unobservable = 1,  // the target kept the focus, but a value could not be read
  NotInserted = 2,   // the focus left, the value is unchanged, or the token is unknown
};

// What the captured field can hold: a single-line field (an entry, a combo box, a search field)
// shows a pasted line feed as a glyph or drops it.
enum class FieldLines : uint8_t { Multi = 0, Single = 1 };

}  // namespace corvale::paste_target

namespace corvale::focus_target {

using paste_target::FieldLines;

using paste_target::InsertionResult;

struct Command {
  struct Capture {
    std::string token;
    bool compatibility_allowed = false;
    util::Sender<std::optional<FieldLines>> reply;  // absent: nothing captured
  };
  struct RestoreAndVerify {
    std::string token;
    util::Sender<bool> reply;
  };
  struct VerifyInsertion {
    std::string token;
    util::Sender<InsertionResult> reply;
  };
  struct RestorePreviousFocus {
    std::string token;
    util::Sender<bool> reply;
  };
  struct Cancel {
    std::string token;
    util::Sender<std::monostate> reply;
  };
  struct Shutdown {};
  std::variant<Capture, RestoreAndVerify, VerifyInsertion, RestorePreviousFocus, Cancel, Shutdown> message;
};

// Serves commands until Shutdown or until every sender is gone.
void run_worker(util::Receiver<Command> commands);

class TargetWorker {
 public:
  struct Limits {
    std::chrono::milliseconds capture{1000};
    std::chrono::milliseconds restore{900};
    std::chrono::milliseconds verify{1000};
    std::chrono::milliseconds restore_previous{900};
    std::chrono::milliseconds cancel{200};
  };

  // Starts the thread; a thread that cannot start is not reported (every call then fails fast).
  TargetWorker() : TargetWorker(Limits{}) {}
  explicit TargetWorker(Limits limits, bool start_thread = true);
  ~TargetWorker();
  TargetWorker(const TargetWorker&) = delete;
  TargetWorker& operator=(const TargetWorker&) = delete;

  // The captured field's kind, or absent when no field was captured.
  std::optional<FieldLines> capture(const std::string& token, bool compatibility_allowed);
  bool restore_and_verify(const std::string& token);
  InsertionResult verify_insertion(const std::string& token);
  bool restore_previous_focus(const std::string& token);
  void cancel(const std::string& token);

 private:
  template <class Reply, class Make>
  std::optional<Reply> request(Make make, std::chrono::milliseconds limit);

  Limits limits_;
  std::mutex sender_mu_;
  std::optional<util::Sender<Command>> sender_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

}  // namespace corvale::focus_target
