#pragma once
// The async runtime: one io_context run by a few threads for network sessions, timers and
// coroutines, and a separate pool for blocking work and task IPC commands.
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvale::host {

namespace detail {
// Contexts whose services can be shut down (their queued handlers destroyed) before either is
// freed: a coroutine frame queued on one can post to the other as it is destroyed.
class IoContext : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void shut_down() { shutdown(); }
};
class ThreadPool : public boost::asio::thread_pool {
 public:
  using thread_pool::thread_pool;
  void shut_down() { shutdown(); }
};
}  // namespace detail

class Runtime {
 public:
  // early_pool_threads of the pool run from construction (at least one; all by default), the
  // rest from start_pool_threads.
  explicit Runtime(unsigned io_threads = 2, unsigned pool_threads = 16, unsigned early_pool_threads = ~0u);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::thread_pool& pool() { return *pool_; }
  unsigned io_threads() const { return static_cast<unsigned>(threads_.size()); }

  // Starts the pool threads held back at construction. Idempotent; nothing once the pool is joined.
  void start_pool_threads();

  // Runs fn on the blocking pool.
  void spawn_blocking(std::move_only_function<void()> fn);

  // Starts a coroutine on the io threads; an exception that escapes it is logged.
  template <class Awaitable>
  void spawn(Awaitable&& a) {
    boost::asio::co_spawn(executor(), std::forward<Awaitable>(a), [](std::exception_ptr e) { report(e); });
  }

  // Waits for the work of the blocking pool to end; later work posted there never runs.
  void join_pool();

  // Waits for the blocking pool's work to end, then stops the io threads and destroys what is
  // still queued on either side (pending coroutines included). Idempotent.
  void shutdown();

 private:
  static void report(std::exception_ptr e);

  std::unique_ptr<detail::IoContext> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::unique_ptr<detail::ThreadPool> pool_;
  std::vector<std::thread> threads_;
  std::mutex pool_mu_;
  unsigned held_back_ = 0;
  std::vector<std::thread> late_pool_threads_;  // attached to pool_ by start_pool_threads
  bool down_ = false;
  bool pool_joined_ = false;
};

}  // namespace corvale::host
