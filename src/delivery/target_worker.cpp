/*
 * Serves requests about remembered paste targets from one thread. A handle method wraps its
 * arguments and a fresh reply channel in a command, puts it on the shared command channel and
 * waits for the reply up to its limit; the thread's loop passes each command to a handler that
 * looks up the token's entry in a table local to that loop. A token's calls depend on one another:
 * restoring needs a captured target, verifying compares with the baseline that restoring read, and
 * giving the focus back needs the snapshot that restoring took. An entry stays until give-back or
 * cancel removes it or the loop ends.
 */
#include "delivery/target_worker.h"

#include <pthread.h>

#include <unordered_map>

#include "delivery/focus_target.h"
#include "native/accessibility.h"
#include "util/log.h"

namespace corvale::focus_target {
namespace {

using namespace std::chrono_literals;
using native::accessibility;
using native::AxError;

auto logger() { return log::get("corvale::delivery::target_worker"); }

// An entry can exist without a target, because a capture that finds no field still writes one. The
// previous focus is filled in by a restore, and a new capture under the same token clears it.
struct TargetEntry {
  std::optional<CapturedTarget> target;
  std::optional<CapturedTarget> previous;
  // The caret a verified insertion left: where the next piece of a retained target goes.
  std::optional<native::AxRange> caret_after;
};

// Used for both the baseline and the later comparison, so the two readings are of the same
// attribute. An absent result means that verify cannot compare.
std::optional<std::string> current_value(const CapturedTarget& target) {
  return copy_string_attribute(target.element, "AXValue");
}

struct Handler {
  std::unordered_map<std::string, TargetEntry>& table;

  bool operator()(Command::Capture& c) {
    auto s = capture_focus_snapshot(true, false);
    // The second attempt, with both flags reversed, runs only after the first found nothing and
    // the caller allowed it.
    if (!s && c.compatibility_allowed) s = capture_focus_snapshot(false, true);
    auto& entry = table[c.token];
    entry.target = std::move(s);
    entry.previous.reset();
    std::optional<FieldLines> lines;
    if (entry.target)
      lines = is_single_line_field(entry.target->role, entry.target->subrole) ? FieldLines::Single : FieldLines::Multi;
    (void)c.reply.send(lines);  // the caller may have given up
    return true;
  }
  bool operator()(Command::RestoreAndVerify& c) {
    (void)c.reply.send(restore(c.token));
    return true;
  }
  bool operator()(Command::VerifyInsertion& c) {
    (void)c.reply.send(verify(c.token));
    return true;
  }
  bool operator()(Command::RestorePreviousFocus& c) {
    auto it = table.find(c.token);
    std::optional<TargetEntry> entry;
    if (it != table.end()) {
      // The entry leaves the table before any focus work, so one token gives its focus back at
      // most once; a second request finds nothing and answers false.
      entry = std::move(it->second);
      table.erase(it);
    }
    // Without a restore for this token, or when the snapshot taken then found nothing, there is
    // nothing to return to.
    if (!entry || !entry->previous) {
      logger()->debug("AX previous-focus restore requested with no snapshot");
      (void)c.reply.send(false);
      return true;
    }
    auto& previous = *entry->previous;
    const bool given_back = attempt_restore(previous);
    // Another field given the focus again may have selected all of its text on taking it; the
    // target itself keeps the caret the insertion left.
    const bool other_field = !entry->target || !(previous.element == entry->target->element);
    if (given_back && other_field && previous.selection &&
        accessibility().set_attribute(previous.element, "AXSelectedTextRange", *previous.selection) != AxError::Success)
      logger()->debug("AX give-back could not put the selection back pid={}", previous.pid);
    (void)c.reply.send(given_back);
    return true;
  }
  bool operator()(Command::Cancel& c) {
    // Erasing an unknown token changes nothing, and the reply is sent all the same so that the
    // caller need not wait out its limit.
    table.erase(c.token);
    (void)c.reply.send(std::monostate{});
    return true;
  }
  // False ends the worker loop. The other overloads return true even when their own work failed,
  // since a failed request must not stop the thread.
  bool operator()(Command::Shutdown&) { return false; }

  bool restore(const std::string& token) {
    auto it = table.find(token);
    if (it == table.end()) {
      logger()->debug("AX restore requested for unknown token");
      return false;
    }
    auto& entry = it->second;
    if (!entry.target) return false;
    // Remember what has the focus now, before the target takes it back.
    entry.previous = capture_focus_snapshot(false, false);
    // The snapshot above is already stored, so even after a failed restore the previous focus can
    // still be given back.
    if (!attempt_restore(*entry.target)) return false;
    auto& target = *entry.target;
    // With a first selection at 5 of length 3 and a caret left at 12 by the verified piece, the
    // next restore selects 12 with length 0 instead of the replaced range. The exchange empties
    // the field, so a caret is used once.
    if (entry.caret_after) target.selection = std::exchange(entry.caret_after, std::nullopt);
    // A field that selected all of its text on regaining the focus would lose it to the paste.
    if (target.selection &&
        accessibility().set_attribute(target.element, "AXSelectedTextRange", *target.selection) != AxError::Success)
      logger()->debug("AX restore could not put the selection back pid={}", target.pid);
    // Read after the focus and the selection are in place, so the baseline is the value as it
    // stands just before the paste.
    target.baseline = current_value(target);
    return true;
  }

  InsertionResult verify(const std::string& token) {
    auto it = table.find(token);
    if (it == table.end() || !it->second.target) return InsertionResult::NotInserted;
    auto& entry = it->second;
    const auto& target = *entry.target;
    const bool focused = verify_focus(target);
    const auto current = current_value(target);
    // Missing either value, only the focus can decide: a target that kept it may have taken the
    // text, one that lost it counts as not inserted.
    if (!target.baseline || !current) return focused ? InsertionResult::Unobservable : InsertionResult::NotInserted;
    if (!focused || *target.baseline == *current) return InsertionResult::NotInserted;
    if (!insertion_kept_field_text(*target.baseline, target.selection, *current)) {
      // The paste replaced text of the field that was not the user's selection: that is no
      // insertion. The field gets its text back where it takes a value; the dictation stays on
      // the clipboard.
      const bool put_back =
          accessibility().set_attribute(target.element, "AXValue", *target.baseline) == AxError::Success;
      if (put_back && target.selection)
        (void)accessibility().set_attribute(target.element, "AXSelectedTextRange", *target.selection);  // best effort
      logger()->warn("AX insertion replaced text outside the selection pid={} field_restored={}", target.pid, put_back);
      return InsertionResult::NotInserted;
    }
    // Only a paste that kept the rest of the field gets here. After any other verdict the next
    // restore falls back on the target's own selection.
    entry.caret_after = copy_range_attribute(target.element, "AXSelectedTextRange");
    return InsertionResult::Changed;
  }
};

}  // namespace

void run_worker(util::Receiver<Command> commands) {
  std::unordered_map<std::string, TargetEntry> table;
  Handler handler{table};
  while (true) {
    // The receive call needs a command to fill in, and Shutdown is the alternative that carries no
    // reply channel.
    Command command{Command::Shutdown{}};
    auto status = commands.recv_timeout(24h, command);
    if (status == util::RecvStatus::Disconnected) break;
    if (status == util::RecvStatus::Timeout) continue;
    if (!std::visit(handler, command.message)) break;
  }
}

TargetWorker::TargetWorker(Limits limits, bool start_thread) : limits_(limits) {
  auto [tx, rx] = util::make_channel<Command>();
  sender_ = std::move(tx);
  if (!start_thread) return;  // the receiving end goes with rx: every request fails at its send
  try {
    // If the thread cannot be created, the receiver is destroyed with the closure, so later
    // requests fail at their send instead of waiting out their limits.
    thread_.emplace([rx = std::move(rx)]() mutable {
      pthread_setname_np(pthread_self(), "target-worker");
      run_worker(std::move(rx));
    });
  } catch (const std::system_error& e) {
    logger()->debug("AX worker thread could not start: {}", e.what());
  }
}

// Shutdown queues behind the commands already sent, so the join waits until those have been
// served. The sender is dropped under its lock first, which makes later requests answer their
// failure value at once.
TargetWorker::~TargetWorker() {
  {
    std::lock_guard l(sender_mu_);
    if (sender_) {
      (void)sender_->send(Command{Command::Shutdown{}});  // a thread already gone needs no telling
      sender_.reset();
    }
  }
  std::lock_guard l(thread_mu_);
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

// Returns absent when the sender is gone, the send fails or no reply comes within the limit. The
// lock is released before the wait, so one slow command does not keep other threads from queuing
// theirs.
template <class Reply, class Make>
std::optional<Reply> TargetWorker::request(Make make, std::chrono::milliseconds limit) {
  util::Receiver<Reply> reply_rx;
  {
    std::lock_guard l(sender_mu_);
    if (!sender_) return std::nullopt;
    auto [tx, rx] = util::make_channel<Reply>();
    reply_rx = std::move(rx);
    if (!sender_->send(Command{make(std::move(tx))})) return std::nullopt;
  }
  Reply reply{};
  if (reply_rx.recv_timeout(limit, reply) != util::RecvStatus::Ok) return std::nullopt;
  return reply;
}

// Two layers of absence meet here: no answer from the worker, and an answer saying that no field
// was captured. Both come back as absent, so the caller cannot tell them apart.
std::optional<FieldLines> TargetWorker::capture(const std::string& token, bool compatibility_allowed) {
  return request<std::optional<FieldLines>>(
             [&](util::Sender<std::optional<FieldLines>> tx) {
               return Command::Capture{token, compatibility_allowed, std::move(tx)};
             },
             limits_.capture)
      .value_or(std::nullopt);
}

bool TargetWorker::restore_and_verify(const std::string& token) {
  return request<bool>(
             [&](util::Sender<bool> tx) {
               return Command::RestoreAndVerify{token, std::move(tx)};
             },
             limits_.restore)
      .value_or(false);
}

// No answer in time counts as not inserted, although the paste itself may have reached the field.
InsertionResult TargetWorker::verify_insertion(const std::string& token) {
  return request<InsertionResult>(
             [&](util::Sender<InsertionResult> tx) {
               return Command::VerifyInsertion{token, std::move(tx)};
             },
             limits_.verify)
      .value_or(InsertionResult::NotInserted);
}

bool TargetWorker::restore_previous_focus(const std::string& token) {
  return request<bool>(
             [&](util::Sender<bool> tx) {
               return Command::RestorePreviousFocus{token, std::move(tx)};
             },
             limits_.restore_previous)
      .value_or(false);
}

void TargetWorker::cancel(const std::string& token) {
  (void)request<std::monostate>(
      [&](util::Sender<std::monostate> tx) {
        return Command::Cancel{token, std::move(tx)};
      },
      limits_.cancel);  // returns in any case
}

}  // namespace corvale::focus_target
