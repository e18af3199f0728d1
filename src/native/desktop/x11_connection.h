#pragma once
// One X connection of our own (beside GDK's) for a desktop facility: the workspace's window list,
// the synthetic keys, the clipboard owner. X errors of these connections (a window that vanished
// between two requests, say) are kept for the caller instead of ending the process; errors of any
// other connection go on to the handler that was installed before.
//
// Owner: the facility that opened it; the destructor closes the display. Threads: Xlib is made
// thread-safe by open_display, but each facility serialises its own requests (lock() around every
// exchange) so that the error read after a sync belongs to its requests.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// Include this header after every other one: Xlib's macros (None, Success, Bool) break them.
#include <X11/Xlib.h>

namespace corvale::native::x11 {

class Connection {
 public:
  // Fails with "cannot open the X display {}" (the name, or the default one when empty).
  static Result<std::unique_ptr<Connection>> open(const std::string& display_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  ::Atom atom(const char* name);

  // XSync, then the first error code since the last call (0: none).
  int sync_errors();

  // Properties of a window; nullopt when absent, of another type or the window is gone.
  std::optional<std::vector<unsigned long>> cardinals(::Window window, ::Atom property, ::Atom type);
  std::optional<std::string> text(::Window window, ::Atom property, ::Atom type);

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
  std::mutex mu_;
};

}  // namespace corvale::native::x11
