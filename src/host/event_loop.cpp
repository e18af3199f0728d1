#include "host/event_loop.h"

namespace corvale::host {

bool EventLoop::post(Job job) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void EventLoop::run(Job first) {
  {
    std::lock_guard l(mu_);
    main_ = std::this_thread::get_id();
  }
  if (first) first();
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
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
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
