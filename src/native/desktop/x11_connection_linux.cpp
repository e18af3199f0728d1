/*
 * Opens X connections whose protocol errors are recorded instead of ending the process, and reads
 * typed window properties over them. Opening enters the display in a process-wide map; the error
 * handler writes the first error code there, and sync_errors hands it out and clears it. Errors of
 * displays not in the map go to the earlier handler. The property readers share one template that
 * checks type and format and frees Xlib's buffer.
 */
#include <map>

#include <X11/Xatom.h>

#include "native/desktop/x11_connection.h"

namespace corvale::native::x11 {
namespace {

// Xlib has one error handler per process; ours keeps the first error of each of our connections.
std::mutex g_mu;
std::map<Display*, int>& errors() {
  static std::map<Display*, int> map;
  return map;
}
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard l(g_mu);
    if (auto it = errors().find(display); it != errors().end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return fail("cannot open the X display {}", display_name.empty() ? "(default)" : display_name);
  {
    std::lock_guard l(g_mu);
    errors()[display] = 0;
  }
  static std::once_flag installed;
  // Only the first open installs the handler; repeating it would make g_previous point to
  // on_x_error itself.
  std::call_once(installed, [] { g_previous = XSetErrorHandler(on_x_error); });
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
  XCloseDisplay(display_);
  std::lock_guard l(g_mu);
  errors().erase(display_);
}

::Atom Connection::atom(const char* name) { return XInternAtom(display_, name, False); }

int Connection::sync_errors() {
  // Synced before taking g_mu: the handler can run inside XSync on this thread and locks the same
  // mutex, which is not recursive.
  XSync(display_, False);
  std::lock_guard l(g_mu);
  auto& code = errors()[display_];
  const int first = code;
  code = 0;
  return first;
}

namespace {

// A property of the given type and format, handed to `take` as (data, count) before it is freed.
template <class Take>
auto read_property(::Display* display, ::Window window, ::Atom property, ::Atom type, int want_format, Take take)
    -> std::optional<decltype(take(static_cast<unsigned char*>(nullptr), 0ul))> {
  ::Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 65536 * 4 = 262144 bytes are asked for.
  const int status =
      XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data);
  // An absent property still returns Success, with type None and format 0, so the status alone
  // does not tell.
  if (status != Success || actual != type || format != want_format) {
    if (data) XFree(data);
    return std::nullopt;
  }
  auto out = take(data, count);
  XFree(data);
  return out;
}

}  // namespace

std::optional<std::vector<unsigned long>> Connection::cardinals(::Window window, ::Atom property, ::Atom type) {
  return read_property(display_, window, property, type, 32, [](unsigned char* data, unsigned long count) {
    // Format-32 data arrives as longs, whatever the width of long.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(values, values + count);
  });
}

std::optional<std::string> Connection::text(::Window window, ::Atom property, ::Atom type) {
  return read_property(display_, window, property, type, 8, [](unsigned char* data, unsigned long count) {
    return std::string(reinterpret_cast<const char*>(data), count);
  });
}

}  // namespace corvale::native::x11
