#include "host/runtime.h"

#include <boost/asio/post.hpp>

#include "util/log.h"

namespace corvale::host {

Runtime::Runtime(unsigned io_threads, unsigned pool_threads)
    : io_(std::make_unique<detail::IoContext>(static_cast<int>(io_threads))),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())),
      pool_(std::make_unique<detail::ThreadPool>(pool_threads)) {
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([io = io_.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::get("corvale_app_lib::host")->error("Uncaught exception on the runtime: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn_blocking(std::move_only_function<void()> fn) {
  boost::asio::post(*pool_, [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      log::get("corvale_app_lib::host")->error("Uncaught exception in a blocking task: {}", e.what());
    }
  });
}

void Runtime::report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::get("corvale_app_lib::host")->error("Uncaught exception in a runtime task: {}", ex.what());
  } catch (...) {
    log::get("corvale_app_lib::host")->error("Uncaught exception in a runtime task");
  }
}

void Runtime::join_pool() {
  if (pool_joined_) return;
  pool_joined_ = true;
  pool_->join();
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
