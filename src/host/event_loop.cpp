#include "host/event_loop.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvale::host {

namespace {
// Sleeps while *word is still `seen` (returns at once otherwise, or when woken).
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
}  // namespace

void EventLoop::wake_sleepers(bool all) {
  // Paired with the sleeper's count before its futex wait: either it sees the bump and does not
  // sleep, or this sees it and wakes it.
  posted_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(posted_, all ? INT32_MAX : 1);
}

bool EventLoop::post(Job job) {
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    driver = driver_;
  }
  wake_sleepers(false);
  if (driver) driver->wake();
  return true;
}

void EventLoop::set_driver(std::shared_ptr<Driver> driver) {
  std::lock_guard l(mu_);
  driver_ = std::move(driver);
}

void EventLoop::drain() {
  std::deque<Job> batch;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    batch.swap(jobs_);
  }
  while (!batch.empty()) {
    {
      std::lock_guard l(mu_);
      // Jobs left when a job stopped the loop are dropped with the rest at shutdown.
      if (stopped_) {
        for (auto& j : jobs_) batch.push_back(std::move(j));
        jobs_.swap(batch);
        return;
      }
    }
    Job job = std::move(batch.front());
    batch.pop_front();
    job();
  }
}

void EventLoop::run(Job first) {
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard l(mu_);
    main_ = std::this_thread::get_id();
    driver = driver_;
  }
  if (first) first();
  if (driver) {
    driver->wake();  // jobs queued before and during `first`
    driver->run(*this);
    return;
  }
  for (;;) {
    Job job;
    uint32_t seen = 0;
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      if (jobs_.empty()) {
        seen = posted_.load(std::memory_order_seq_cst);  // a later post bumps it past this
      } else {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (posted_.load(std::memory_order_seq_cst) == seen) futex_wait(posted_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    job();
  }
}

void EventLoop::stop() {
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    driver = driver_;
  }
  wake_sleepers(true);
  if (driver) driver->quit();
}

bool EventLoop::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

bool EventLoop::is_main_thread() const {
  std::lock_guard l(mu_);
  return main_ == std::this_thread::get_id();
}

void EventLoop::drop_pending() {
  std::deque<Job> pending;
  {
    std::lock_guard l(mu_);
    pending.swap(jobs_);
  }
  pending.clear();  // outside the lock: a dropped job's destructor may post or answer
}

}  // namespace corvale::host
