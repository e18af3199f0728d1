/*
 * Runs the application's job queue inside GLib's main loop. An eventfd is attached to the default
 * GLib context as a source: wake() adds to its counter, and dispatch() then empties the counter
 * and drains the loop that run() has stored. quit() sets its flag before it stops the loop, so a
 * quit that comes before run() keeps the loop from starting.
 */
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "native/desktop/glib_main_loop.h"

namespace corvale::native {
namespace {

class GlibDriver;

struct WakeSource {
  // Must stay the first member: GLib allocates the whole struct but hands out a GSource*, which
  // dispatch casts back to WakeSource.
  GSource base;
  GlibDriver* driver;
  gpointer tag;
};

class GlibDriver final : public host::EventLoop::Driver {
 public:
  explicit GlibDriver(int fd) : fd_(fd), loop_(g_main_loop_new(nullptr, FALSE)) {
    static GSourceFuncs funcs = {nullptr, nullptr, &GlibDriver::dispatch, nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<WakeSource*>(g_source_new(&funcs, sizeof(WakeSource)));
    source_->driver = this;
    source_->tag = g_source_add_unix_fd(&source_->base, fd_, G_IO_IN);
    g_source_set_name(&source_->base, "corvale-main-queue");
    g_source_attach(&source_->base, nullptr);
  }
  ~GlibDriver() override {
    // Detached before the descriptor is closed, so that the context neither polls a closed
    // descriptor nor calls into a driver that is gone.
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
    g_main_loop_unref(loop_);
    ::close(fd_);
  }

  void run(host::EventLoop& loop) override {
    loop_of_.store(&loop);
    if (!quit_.load()) g_main_loop_run(loop_);
    loop_of_.store(nullptr);
  }

  void wake() override {
    const uint64_t one = 1;
    // A full counter already means "wake": nothing is lost when the write would block.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void quit() override {
    quit_.store(true);
    g_main_loop_quit(loop_);
    wake();  // so a loop blocked in poll() sees the quit at once
  }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<WakeSource*>(source)->driver;
    uint64_t count = 0;
    // Reading sets the counter back to zero, so three wakes give one drain. It comes before the
    // drain: a wake that arrives meanwhile makes the descriptor readable again.
    while (::read(self->fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (self->quit_.load()) {
      g_main_loop_quit(self->loop_);  // a quit that came just before the loop began to run
      return G_SOURCE_CONTINUE;
    }
    if (auto* loop = self->loop_of_.load()) loop->drain();
    return G_SOURCE_CONTINUE;
  }

  int fd_;
  GMainLoop* loop_;
  WakeSource* source_;
  std::atomic<host::EventLoop*> loop_of_{nullptr};
  std::atomic<bool> quit_{false};
};

}  // namespace

Result<std::shared_ptr<host::EventLoop::Driver>> make_glib_driver() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("Cannot make the main loop's wake-up descriptor: {}", std::strerror(errno));
  return std::shared_ptr<host::EventLoop::Driver>(std::make_shared<GlibDriver>(fd));
}

}  // namespace corvale::native
