#include "host/event_loop.h"

namespace corvale::host {

bool EventLoop::post(Job job) {
  std::shared_ptr<Driver> driver;
  {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    driver = driver_;
  }
  cv_.notify_one();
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
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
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
  cv_.notify_all();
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
