// Admission, the preview slot, cancellation and shutdown of the inference queue, and the worker
// that drains it.
#include "engines/inference_queue.h"

#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace corvale::inference_queue {
namespace {

using namespace std::chrono_literals;

// Runs its callback when the job is destroyed (not when a moved-from shell is).
class Release {
 public:
  // The default is an empty function, so a job built without a callback is destroyed silently.
  explicit Release(std::function<void()> fn = {}) : fn_(std::move(fn)) {}
  // The exchange leaves the source explicitly null. A plain move of a std::function leaves it in
  // an unspecified state, and the shell's destructor might then run the callback a second time.
  Release(Release&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  // Overwriting a job ends the one held before, so its callback fires first.
  Release& operator=(Release&& o) noexcept {
    fire();
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }
  ~Release() { fire(); }

 private:
  // The callback is taken out of the member before it is called, so a destructor that follows, or
  // a nested call, finds null and does not run it again.
  void fire() {
    if (auto f = std::exchange(fn_, nullptr)) f();
  }
  std::function<void()> fn_;
};

// Holding a Release makes the job movable but not copyable, so a job has one owner at a time and
// its destruction can be counted.
struct TestJob {
  std::string session = "s1";
  int id = 0;
  std::chrono::nanoseconds duration{0};
  // Copies of a token share one cancelled state, so the copy given out by cancellation_token() and
  // one kept by a test both see a cancel made through the other.
  CancellationToken token;
  Release release;

  const std::string& session_id() const { return session; }
  CancellationToken cancellation_token() const { return token; }
  std::chrono::nanoseconds audio_duration() const { return duration; }
};

TestJob job(int id, std::chrono::nanoseconds duration = 0s, std::string session = "s1") {
  return TestJob{std::move(session), id, duration, {}, Release{}};
}

// The object returned by on_cancel is the registration: the listener is heard as long as it lives.
// Moving it carries the registration along, so destroying the moved-to object leaves the original
// with nothing to call.
TEST(CancellationToken, ListenersHearTheCancelOnceAndNeverAfterTheyAreGone) {
  CancellationToken token;
  const CancellationToken copy = token;
  int heard = 0, gone = 0;
  {
    auto listener = copy.on_cancel([&] { ++heard; });
    auto dropped = copy.on_cancel([&] { ++gone; });
    { auto moved = std::move(dropped); }  // destroyed before the cancel
    token.cancel();
    EXPECT_EQ(heard, 1);
  }
  token.cancel();  // a second cancel reaches no listener that has gone
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(gone, 0);
  // Listening to a token that is already cancelled hears it at once.
  auto late = copy.on_cancel([&] { ++heard; });
  // One call came from the first cancel and one from registering late.
  EXPECT_EQ(heard, 2);
}

TEST(InferenceQueue, AdmissionLimitsAndBacklogFlag) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> queued;
    std::chrono::nanoseconds duration;
    bool admitted;
    // Compared when the job is admitted: true if that job brings the queue to 8 finals or to 60 s
    // of audio. The first row reaches both at once, with seven jobs of 50 s in total plus one of
    // 10 s.
    bool backlog;
  } cases[] = {
      {"seventh of 50 s then 10 s fills both limits", {10s, 10s, 10s, 10s, 5s, 5s, 0s}, 10s, true, true},
      {"exactly 60 s into an empty queue", {}, 60s, true, true},
      {"60.001 s is refused", {}, 60s + 1ms, false, false},
      {"one nanosecond over the audio limit", {30s}, 30s + 1ns, false, false},
      {"room left", {20s}, 30s, true, false},
      {"eighth in-memory job", {0s, 0s, 0s, 0s, 0s, 0s, 0s}, 0s, true, true},
      {"ninth job of any length", {0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s}, 0s, false, false},
      {"negative duration counts as zero", {59s}, -5s, true, false},
  };
  for (const auto& c : cases) {
    InferenceQueue<TestJob> q;
    // The setup jobs must themselves be admitted. Their ids run from 0, so 99 identifies the job
    // under test.
    for (std::size_t i = 0; i < c.queued.size(); ++i)
      ASSERT_TRUE(q.try_final(job(static_cast<int>(i), c.queued[i]))) << c.name;
    const auto audio_before = q.queued_audio();
    auto r = q.try_final(job(99, c.duration));
    EXPECT_EQ(r.has_value(), c.admitted) << c.name;
    if (r) {
      EXPECT_EQ(*r, c.backlog) << c.name;
    } else {
      // A refusal hands the job back through the error, so the caller still owns it and the queued
      // total stays as it was.
      EXPECT_EQ(r.error().id, 99) << c.name << ": the refused job comes back";
      EXPECT_EQ(q.queued_audio(), audio_before) << c.name;
    }
  }
}

TEST(InferenceQueue, RefusesCancelledJobsAndEverythingAfterShutdown) {
  InferenceQueue<TestJob> q;
  auto cancelled = job(1);
  cancelled.token.cancel();
  EXPECT_FALSE(q.try_final(std::move(cancelled)));

  ASSERT_TRUE(q.try_final(job(2, 5s)));
  q.preview(job(3));
  // Shutdown empties both the finals and the preview slot and takes the 5 s back out of the audio
  // total.
  q.shutdown();
  EXPECT_EQ(q.queued_finals(), 0u);
  EXPECT_EQ(q.queued_audio(), 0s);
  EXPECT_FALSE(q.try_final(job(4)));
  EXPECT_FALSE(q.next().has_value());
}

TEST(InferenceQueue, FinalsRunBeforeThePreviewAndANewFinalDiscardsIt) {
  InferenceQueue<TestJob> q;
  // Sums ids instead of counting, so the total tells which previews have gone: 10, then 10 + 20 =
  // 30, then 30 + 100 = 130.
  int destroyed_previews = 0;
  auto preview = [&](int id) {
    auto j = job(id);
    // The id is captured by value because the callback outlives this lambda's parameter.
    j.release = Release([&, id] { destroyed_previews += id; });
    return j;
  };
  ASSERT_TRUE(q.try_final(job(1, 2s)));
  ASSERT_TRUE(q.try_final(job(2, 3s)));
  q.preview(preview(10));
  q.preview(preview(20));  // replaces 10
  EXPECT_EQ(destroyed_previews, 10);

  EXPECT_EQ(q.next()->id, 1);
  // Audio leaves the total when a job is taken, not when it finishes: 5 s queued, 3 s after the
  // first take, 0 s after the second.
  EXPECT_EQ(q.queued_audio(), 3s);
  EXPECT_EQ(q.next()->id, 2);
  EXPECT_EQ(q.queued_audio(), 0s);
  EXPECT_TRUE(q.has_preview());
  auto p = q.next();
  EXPECT_EQ(p->id, 20);
  // Destroys the taken preview now, so its callback is counted before the check below.
  p.reset();
  EXPECT_EQ(destroyed_previews, 30);

  q.preview(preview(100));
  ASSERT_TRUE(q.try_final(job(3)));
  EXPECT_EQ(destroyed_previews, 130);
  EXPECT_FALSE(q.has_preview());
}

TEST(InferenceQueue, CancelReachesTheRunningJobAndOnlyThatSessionsQueue) {
  InferenceQueue<TestJob> q;
  ASSERT_TRUE(q.try_final(job(1, 1s, "a")));
  // Until finished() is called, the queue still associates this job's session with the running
  // work, which is how a cancel can reach a job that has left the queue.
  auto running = q.next();
  ASSERT_TRUE(running);
  ASSERT_TRUE(q.try_final(job(2, 2s, "a")));
  ASSERT_TRUE(q.try_final(job(3, 3s, "b")));
  ASSERT_TRUE(q.try_final(job(4, 4s, "a")));
  ASSERT_TRUE(q.try_final(job(5, 5s, "b")));
  // Kept outside the job so the cancel can be observed after the queue has destroyed it.
  auto a_queued_token = CancellationToken();
  {
    auto j = job(6, 0s, "a");
    j.token = a_queued_token;
    ASSERT_TRUE(q.try_final(std::move(j)));
  }
  q.preview(job(7, 0s, "a"));

  q.cancel("a");
  EXPECT_TRUE(running->token.is_cancelled());
  EXPECT_TRUE(a_queued_token.is_cancelled());
  EXPECT_FALSE(q.has_preview());
  EXPECT_EQ(q.queued_finals(), 2u);
  // Jobs 2, 4 and 6 go with session "a", leaving 3 s and 5 s of session "b" in their old order.
  EXPECT_EQ(q.queued_audio(), 8s);
  q.finished();
  EXPECT_EQ(q.next()->id, 3);
  EXPECT_EQ(q.next()->id, 5);

  // After finished(), cancelling the session of a former job touches nothing.
  q.finished();
  auto later = job(8, 0s, "a");
  // Copied before the job is moved into the queue; the copy still shows a cancel of that job.
  auto later_token = later.token;
  q.cancel("b");
  ASSERT_TRUE(q.try_final(std::move(later)));
  EXPECT_FALSE(later_token.is_cancelled());
}

TEST(InferenceQueue, JobsAreDestroyedOutsideTheLock) {
  // Each job's release calls back into the queue, as a session's release does; under the lock
  // this would deadlock.
  auto q = std::make_shared<InferenceQueue<TestJob>>();
  int released = 0;
  auto reentrant = [&](int id, std::string session = "s1") {
    auto j = job(id, 0s, std::move(session));
    // The callback holds its own reference to the queue, while the counter is captured by
    // reference and must outlive the jobs.
    j.release = Release([&, q] {
      (void)q->queued_finals();
      ++released;
    });
    return j;
  };
  q->preview(reentrant(1));
  q->preview(reentrant(2));           // replaced preview
  ASSERT_TRUE(q->try_final(job(3)));  // discarded preview
  ASSERT_TRUE(q->try_final(reentrant(4, "x")));
  q->cancel("x");  // removed final
  q->preview(reentrant(5));
  q->shutdown();             // taken by shutdown
  q->preview(reentrant(6));  // refused preview
  // Jobs 1, 2, 4, 5 and 6 carry the callback; job 3 does not.
  EXPECT_EQ(released, 5);
}

TEST(InferenceWorker, RunsJobsInOrderSurvivesAFailingJobAndSkipsCancelledOnes) {
  std::mutex mu;
  std::vector<int> ran;
  int after_jobs = 0;
  // Holds job 0 on the worker thread until the rest is queued, so the order seen below does not
  // depend on timing.
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  std::promise<void> done;
  auto worker = InferenceWorker<TestJob>::spawn(
      [&](TestJob j) {
        if (j.id == 0) gate_future.wait();
        // Throws before the id is recorded, so a surviving worker shows up as 4 and 5 following 1
        // in the list.
        if (j.id == 2) throw std::runtime_error("engine failure");
        std::lock_guard lock(mu);
        ran.push_back(j.id);
        // The first preview 5 is discarded before it runs, so this is set once. A second set_value
        // would throw.
        if (j.id == 5) done.set_value();
      },
      [&](InferenceQueue<TestJob>&) {
        std::lock_guard lock(mu);
        ++after_jobs;
      });
  auto& q = *worker->queue();
  int released_cancelled = 0;
  ASSERT_TRUE(q.try_final(job(0)));
  ASSERT_TRUE(q.try_final(job(1)));
  ASSERT_TRUE(q.try_final(job(2)));
  auto cancelled = job(3);
  cancelled.release = Release([&] { ++released_cancelled; });
  auto token = cancelled.token;
  ASSERT_TRUE(q.try_final(std::move(cancelled)));
  q.preview(job(5));
  ASSERT_TRUE(q.try_final(job(4)));  // discards preview 5
  q.preview(job(5));
  // The job was admitted with a live token and is cancelled while it waits, so it is the worker
  // that has to skip it, not the admission check.
  token.cancel();
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // The promise is set inside the job, before the hook that follows it. Shutdown waits for the
  // worker, so the last increment is in place when the count is read.
  worker->shutdown();
  worker->shutdown();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 4, 5}));
  // The hook also runs after the failing job 2 and the skipped job 3: six jobs were taken, though
  // four ran to their end.
  EXPECT_EQ(after_jobs, 6);
  EXPECT_EQ(released_cancelled, 1);
}

TEST(InferenceWorker, ShutdownWaitsForTheRunningJobAndCancelsIt) {
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  CancellationToken seen;
  auto worker = InferenceWorker<TestJob>::spawn(
      [&](TestJob j) {
        // Written before the promise is set and read after the test has waited on it, which orders
        // the two threads' access.
        seen = j.token;
        started.set_value();
        release_future.wait();
      },
      {});
  ASSERT_TRUE(worker->queue()->try_final(job(1)));
  started.get_future().wait();
  // A second thread is needed because shutdown blocks this one. It lets the job end once the token
  // is cancelled, so a shutdown that waited without cancelling would hang here.
  auto releaser = std::async(std::launch::async, [&] {
    while (!seen.is_cancelled()) std::this_thread::sleep_for(1ms);
    release.set_value();
  });
  worker->shutdown();  // returns only after the job has seen its token and ended
  EXPECT_TRUE(seen.is_cancelled());
  releaser.get();
  EXPECT_FALSE(worker->queue()->try_final(job(2)));
}

TEST(InferenceWorker, ShutdownFromTheWorkerThreadItselfDoesNotDeadlock) {
  std::shared_ptr<InferenceWorker<TestJob>> worker;
  std::promise<void> ready;
  auto ready_future = ready.get_future().share();
  std::promise<void> done;
  worker = InferenceWorker<TestJob>::spawn(
      [&](TestJob) {
        ready_future.wait();
        // A thread cannot join itself, so this call has to return without waiting for its own job
        // to end.
        worker->shutdown();
        done.set_value();
      },
      {});
  ASSERT_TRUE(worker->queue()->try_final(job(1)));
  ready.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(worker->queue()->is_shut_down());
  // A repeated call from outside the worker must return as well.
  worker->shutdown();
}

}  // namespace
}  // namespace corvale::inference_queue
