#pragma once
// The X11 side of a desktop test: finds top-level windows by title, reads their state, asks the
// window manager to close or activate them, and plays keys through XTest. One display connection
// per object, used from one thread.
//
// Include it last: Xlib's macros (None, Bool, Status) break headers included after it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace corvale::testing {

class X11 {
 public:
  X11() : d_(XOpenDisplay(nullptr)) {}
  ~X11() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // A top-level window with that title, or 0; under a window manager the client inside its frame.
  // Windows come and go while the tree is walked (menus, the program's own windows): one gone
  // between the listing and the reading is no match, not the end of the test process, which is
  // what Xlib's default handler would make of it.
  ::Window find(const std::string& title) {
    XSync(d_, False);
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const ::Window found = find_below(DefaultRootWindow(d_), title, 2);
    XSync(d_, False);
    XSetErrorHandler(previous);
    return found;
  }
  // Whether a window manager has announced itself on the root window.
  bool window_manager_running() {
    Atom check = XInternAtom(d_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d_, DefaultRootWindow(d_), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &n, &left, &data) == Success &&
                       n == 1;
    if (data) XFree(data);
    return found;
  }
  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  bool has_focus(::Window w) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    // The toplevel's own focus child counts as the toplevel.
    while (focus && focus != PointerRoot) {
      if (focus == w) return true;
      ::Window root_ret, parent;
      ::Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, focus, &root_ret, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root_ret) return false;
      focus = parent;
    }
    return false;
  }
  void request_close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }
  // What a pager or a click on the window asks: the window manager raises it and gives it the focus.
  void activate(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: honoured whatever the focus-stealing rules
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d_);
  }
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // A window's place on the screen and its size, without the window manager's frame.
  std::optional<Box> box(::Window w) {
    ::Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(d_, w, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    if (!XTranslateCoordinates(d_, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
    return Box{x, y, static_cast<int>(width), static_cast<int>(height)};
  }
  // The work area the window manager announces (_NET_WORKAREA of the first desktop).
  std::optional<Box> work_area() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<Box> area;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_WORKAREA", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
        n >= 4 && format == 32) {
      const auto* v = reinterpret_cast<const long*>(data);
      area = Box{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
    }
    if (data) XFree(data);
    return area;
  }
  // The colour on screen at a point, as {red, green, blue}.
  std::array<int, 3> pixel(int x, int y) {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    XColor c{};
    c.pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XQueryColor(d_, DefaultColormap(d_, DefaultScreen(d_)), &c);
    return {c.red >> 8, c.green >> 8, c.blue >> 8};
  }
  // Whether another client holds the pointer (an open popup menu does).
  bool pointer_grabbed() {
    const int r = XGrabPointer(d_, DefaultRootWindow(d_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0,
                               CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(d_, CurrentTime);
    XSync(d_, False);
    return r == AlreadyGrabbed;
  }
  // A left click at a point of the screen, as the clinician's mouse makes it.
  void click(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XSync(d_, False);
  }
  void tap(std::vector<KeySym> modifiers, KeySym sym) {
    auto key = [&](KeySym s, bool down) {
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, s), down ? True : False, CurrentTime);
    };
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    XSync(d_, False);
  }

 private:
  ::Window find_below(::Window parent_window, const std::string& title, int depth) {
    ::Window root_ret, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (!XQueryTree(d_, parent_window, &root_ret, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    for (unsigned i = 0; i < n && !found && depth > 0; ++i) found = find_below(children[i], title, depth - 1);
    if (children) XFree(children);
    return found;
  }

  Display* d_;
};

}  // namespace corvale::testing
