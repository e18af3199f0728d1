#pragma once
// The one local transcription worker and its bounded queue.
//
// Final jobs (speech windows of a session's transcript) run first in, first out, bounded to
// 8 jobs and 60 s of audio; a single preview slot holds a throw-away transcription of the open
// window, replaced by a newer preview and discarded by any new final job. The queue also records
// the session of the running job, so cancelling a session reaches the job in flight.
//
// Jobs that leave the queue other than through next() are destroyed after the queue lock is
// released: a job's destructor runs its own release, which may call back into the queue.
//
// Owner: InferenceWorker::spawn starts the worker thread; whoever spawned it (the chunked session)
// owns the worker, and the queue is shared by the worker and its thread. shutdown() (the
// destructor calls it) shuts the queue down, cancelling every token it holds and the running
// job's, and joins the thread: it blocks until the running job returns. Called on the worker
// thread itself, it detaches instead.
//
// Threads: submitters and cancellers on any thread (the recorders' intake, the dictation's stop,
// the dictation's cancel routine, the after-job action); the worker thread runs next(), the job action and
// the after-job action, with no lock of the queue held. The worker catches what either action
// throws; a job action's failure is logged and its job released.
//
// Locks: the queue lock is a leaf: under it run only the queue's bookkeeping and the jobs' moves
// and QueueJob accessors, which must not call into the queue; the condition variable is notified
// after it is released. The worker's thread lock guards only the
// thread handle. The operation lock at the end is the transcription manager's
// (engines/transcription.h): one holder at a time, not re-entrant.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/result.h"

namespace corvale::inference_queue {

// Shared between a session and its jobs; cancelling sets it for every copy, nothing clears it.
// An engine that runs a job listens to it (on_cancel), so that a cancel or the exit stops the
// inference itself rather than waiting for it to end.
class CancellationToken {
  struct State {
    std::atomic<bool> flag{false};
    std::mutex mu;  // a leaf: listeners only set flags
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}
  void cancel() const {
    state_->flag.store(true, std::memory_order_release);
    std::lock_guard lock(state_->mu);
    for (auto& [id, fn] : state_->listeners) fn();
  }
  bool is_cancelled() const { return state_->flag.load(std::memory_order_acquire); }

  // Runs `fn` once the token is cancelled: at once when it already is, else on the cancelling
  // thread. `fn` runs under the token's own lock, so it must only set flags; once the listener is
  // destroyed it never runs again.
  class Listener {
   public:
    Listener() = default;
    Listener(Listener&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Listener& operator=(Listener&&) = delete;
    ~Listener() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      std::erase_if(state_->listeners, [&](const auto& entry) { return entry.first == id_; });
    }

   private:
    friend class CancellationToken;
    Listener(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Listener on_cancel(std::function<void()> fn) const {
    std::lock_guard lock(state_->mu);
    if (state_->flag.load(std::memory_order_acquire)) {
      fn();
      return {};
    }
    const std::uint64_t id = ++state_->next_id;
    state_->listeners.emplace_back(id, std::move(fn));
    return Listener(state_, id);
  }

 private:
  std::shared_ptr<State> state_;
};

inline constexpr std::size_t kMaxQueuedFinals = 8;
inline constexpr std::chrono::nanoseconds kMaxQueuedAudio = std::chrono::seconds(60);

// What the queue needs of a job. audio_duration() is the persisted window's length (zero for a
// job whose samples are in memory).
template <class J>
concept QueueJob = std::movable<J> && requires(const J& j) {
  { j.session_id() } -> std::convertible_to<std::string>;
  { j.cancellation_token() } -> std::convertible_to<CancellationToken>;
  { j.audio_duration() } -> std::convertible_to<std::chrono::nanoseconds>;
};

template <QueueJob J>
class InferenceQueue {
 public:
  // Admitted: whether the queue is now full (8 jobs or exactly 60 s), telling the submitter to
  // hold back. Refused: the job itself, unchanged.
  std::expected<bool, J> try_final(J job) {
    std::optional<J> dropped_preview;
    bool backlog = false;
    {
      std::lock_guard lock(mu_);
      const auto duration = clamp(job.audio_duration());
      if (shut_down_ || job.cancellation_token().is_cancelled() || finals_.size() >= kMaxQueuedFinals ||
          queued_audio_ + duration > kMaxQueuedAudio) {
        return std::unexpected(std::move(job));
      }
      queued_audio_ += duration;
      finals_.push_back(std::move(job));
      dropped_preview.swap(preview_);
      backlog = finals_.size() == kMaxQueuedFinals || queued_audio_ == kMaxQueuedAudio;
    }
    dropped_preview.reset();
    cv_.notify_one();
    return backlog;
  }

  void preview(J job) {
    std::optional<J> dropped;
    {
      std::lock_guard lock(mu_);
      if (shut_down_ || job.cancellation_token().is_cancelled()) {
        dropped.emplace(std::move(job));
      } else {
        dropped.swap(preview_);
        preview_.emplace(std::move(job));
      }
    }
    dropped.reset();
    cv_.notify_one();
  }

  // Blocks until a job is available; none once the queue is shut down. The worker's alone: it
  // records the job as in flight until finished().
  std::optional<J> next() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (shut_down_) return std::nullopt;
      std::optional<J> job;
      if (!finals_.empty()) {
        job.emplace(std::move(finals_.front()));
        finals_.pop_front();
        queued_audio_ = floor_sub(queued_audio_, clamp(job->audio_duration()));
      } else if (preview_) {
        job.swap(preview_);
      }
      if (job) {
        in_flight_.emplace(std::string(job->session_id()), job->cancellation_token());
        return job;
      }
      cv_.wait(lock);
    }
  }

  void finished() {
    std::lock_guard lock(mu_);
    in_flight_.reset();
  }

  // Cancels and removes everything of the session; a running job keeps running with its token set.
  void cancel(const std::string& session_id) {
    std::vector<J> removed;
    {
      std::lock_guard lock(mu_);
      if (in_flight_ && in_flight_->first == session_id) in_flight_->second.cancel();
      std::deque<J> kept;
      for (auto& job : finals_) {
        if (std::string(job.session_id()) == session_id) {
          job.cancellation_token().cancel();
          queued_audio_ = floor_sub(queued_audio_, clamp(job.audio_duration()));
          removed.push_back(std::move(job));
        } else {
          kept.push_back(std::move(job));
        }
      }
      finals_.swap(kept);
      if (preview_ && std::string(preview_->session_id()) == session_id) {
        preview_->cancellation_token().cancel();
        removed.push_back(std::move(*preview_));
        preview_.reset();
      }
    }
    removed.clear();
    cv_.notify_all();
  }

  // Final; every held token is cancelled and the queue emptied.
  void shutdown() {
    std::vector<J> removed;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      if (in_flight_) in_flight_->second.cancel();
      for (auto& job : finals_) {
        job.cancellation_token().cancel();
        removed.push_back(std::move(job));
      }
      finals_.clear();
      if (preview_) {
        preview_->cancellation_token().cancel();
        removed.push_back(std::move(*preview_));
        preview_.reset();
      }
      queued_audio_ = std::chrono::nanoseconds::zero();
    }
    removed.clear();
    cv_.notify_all();
  }

  // Observers for the submitters' bookkeeping and for tests.
  std::size_t queued_finals() const {
    std::lock_guard lock(mu_);
    return finals_.size();
  }
  std::chrono::nanoseconds queued_audio() const {
    std::lock_guard lock(mu_);
    return queued_audio_;
  }
  bool has_preview() const {
    std::lock_guard lock(mu_);
    return preview_.has_value();
  }
  bool is_shut_down() const {
    std::lock_guard lock(mu_);
    return shut_down_;
  }

 private:
  static std::chrono::nanoseconds clamp(std::chrono::nanoseconds d) {
    return d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d;
  }
  static std::chrono::nanoseconds floor_sub(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    return a > b ? a - b : std::chrono::nanoseconds::zero();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<J> finals_;
  std::optional<J> preview_;
  std::optional<std::pair<std::string, CancellationToken>> in_flight_;
  std::chrono::nanoseconds queued_audio_{0};
  bool shut_down_ = false;
};

// The dedicated thread that runs every job of one queue.
template <QueueJob J>
class InferenceWorker {
 public:
  using JobAction = std::function<void(J)>;
  using AfterJobAction = std::function<void(InferenceQueue<J>&)>;

  static std::shared_ptr<InferenceWorker> spawn(JobAction run_job, AfterJobAction after_job) {
    auto worker = std::shared_ptr<InferenceWorker>(new InferenceWorker());
    auto queue = worker->queue_;
    std::lock_guard lock(worker->thread_mu_);
    try {
      worker->thread_.emplace(
          [queue, run_job = std::move(run_job), after_job = std::move(after_job)] { run(*queue, run_job, after_job); });
    } catch (const std::system_error& e) {
      // Without the worker nothing local can ever be transcribed.
      log::get("corvale::engines::inference_queue")
          ->critical("Failed to start inference worker: {}", e.what());
      std::abort();
    }
    return worker;
  }

  ~InferenceWorker() { shutdown(); }
  InferenceWorker(const InferenceWorker&) = delete;
  InferenceWorker& operator=(const InferenceWorker&) = delete;

  const std::shared_ptr<InferenceQueue<J>>& queue() const { return queue_; }

  // Safe to call more than once and from the worker thread itself (which then only lets go).
  void shutdown() {
    queue_->shutdown();
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(thread_mu_);
      thread.swap(thread_);
    }
    if (!thread) return;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else if (thread->joinable()) {
      thread->join();
    }
  }

 private:
  InferenceWorker() : queue_(std::make_shared<InferenceQueue<J>>()) {}

  static void run(InferenceQueue<J>& queue, const JobAction& run_job, const AfterJobAction& after_job) {
    auto logger = log::get("corvale::engines::inference_queue");
    while (auto job = queue.next()) {
      bool failed = false;
      try {
        J taken = std::move(*job);
        job.reset();
        if (!taken.cancellation_token().is_cancelled()) run_job(std::move(taken));
      } catch (...) {
        failed = true;
      }
      queue.finished();
      if (failed) logger->error("Inference worker job panicked; completion ownership released");
      try {
        if (after_job) after_job(queue);
      } catch (...) {
      }
    }
  }

  std::shared_ptr<InferenceQueue<J>> queue_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

// The data-less lock that serialises load, unload and transcription. An exception escaping its
// holder marks it broken for the rest of the process; transcription then refuses to run.
class OperationLock {
 public:
  std::mutex& mutex() { return mu_; }
  bool is_broken() const { return broken_.load(std::memory_order_acquire); }
  void mark_broken() { broken_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
};

// Runs the action under the operation lock, blocking until it is free. The action answers a
// Result; an exception it throws marks the lock broken and travels on to the worker, which
// releases the job.
template <class F>
auto with_current_engine(OperationLock& lock, F&& action) -> decltype(action()) {
  if (lock.is_broken()) return fail("Inference engine lock failed");
  std::lock_guard guard(lock.mutex());
  if (lock.is_broken()) return fail("Inference engine lock failed");
  try {
    return std::forward<F>(action)();
  } catch (...) {
    lock.mark_broken();
    throw;
  }
}

}  // namespace corvale::inference_queue
