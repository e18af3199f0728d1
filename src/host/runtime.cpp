#include "host/runtime.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "util/log.h"

namespace corvale::host {

namespace {
// Two at least where more are asked for: a pool built for one thread never wakes a second.
unsigned started_early(unsigned pool_threads, unsigned early) { return std::min(pool_threads, std::max(early, 2u)); }
}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned pool_threads, unsigned early_pool_threads)
    : io_(std::make_unique<detail::IoContext>(static_cast<int>(io_threads))),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())),
      pool_(std::make_unique<detail::ThreadPool>(started_early(pool_threads, early_pool_threads))),
      held_back_(pool_threads - started_early(pool_threads, early_pool_threads)) {
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([io = io_.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::get("corvale::host::runtime")->error("Uncaught exception on the runtime: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_pool_threads() {
  std::lock_guard l(pool_mu_);
  if (pool_joined_) return;
  for (; held_back_ > 0; --held_back_) late_pool_threads_.emplace_back([p = pool_.get()] { p->attach(); });
}

void Runtime::spawn_blocking(std::move_only_function<void()> fn) {
  boost::asio::post(*pool_, [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      log::get("corvale::host::runtime")->error("Uncaught exception in a blocking task: {}", e.what());
    }
  });
}

void Runtime::report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::get("corvale::host::runtime")->error("Uncaught exception in a runtime task: {}", ex.what());
  } catch (...) {
    log::get("corvale::host::runtime")->error("Uncaught exception in a runtime task");
  }
}

void Runtime::join_pool() {
  {
    std::lock_guard l(pool_mu_);
    if (pool_joined_) return;
    pool_joined_ = true;
  }
  // The pool's own threads hold its work count; once they are joined the scheduler has stopped
  // and the attached threads return too.
  pool_->join();
  for (auto& t : late_pool_threads_) t.join();
}

void Runtime::shutdown() {
  if (down_) return;
  down_ = true;
  join_pool();
  guard_.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A frame destroyed on one side can post its last step to the other (an awaited pool step's
  // completion goes to a strand of the io context, and back): shut both down a few rounds, each
  // round destroying what the previous one posted, before either context is freed.
  for (int round = 0; round < 4; ++round) {
    pool_->shut_down();
    io_->shut_down();
  }
  io_.reset();  // while their owners live; the pool stays, shut down, for late callers of pool()
}

}  // namespace corvale::host
