/*
 * Finds out which applications run, which one is in front and which windows are on screen by
 * reading window properties over an X11 connection, and brings an application forward on request.
 * The public calls that talk to the server take the connection's lock, walk stacked_front_to_back
 * and judge windows with pid_of and layer_of; the private helpers take no lock and rely on the
 * caller holding it. A window can vanish between two requests, so each walk ends by draining the
 * connection's errors. The functions at the end read the session type from the environment and
 * fill in the desktop facilities.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "native/desktop/x11_desktop.h"
#include "util/log.h"
#include "util/unicode.h"

// Xlib last: its macros (None, Success, Bool) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "native/desktop/x11_connection.h"

namespace corvale::native {
namespace {

// Guards g_namer, which set_application_namer can replace while running_application is copying it.
std::mutex g_namer_mu;
ApplicationNamer g_namer;

// The kernel cuts this name to 15 characters, so it serves only as the fallback when the namer has
// no answer.
std::optional<std::string> proc_comm(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

// Running, and not a zombie: the third field of /proc/<pid>/stat is the state.
bool process_alive(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // The second field is the command name in parentheses and may itself hold spaces or ')', so the
  // search runs from the end. In "42 (my app) S 1" the last ')' is at index 10 and the state
  // letter at index 12.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Layers as the delivery code reads them: 0 for ordinary windows, above it for panels and popups.
constexpr int kPanelLayer = 24;
constexpr int kPopupLayer = 101;

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(std::unique_ptr<x11::Connection> x) : x_(std::move(x)) {
    a_.active = x_->atom("_NET_ACTIVE_WINDOW");
    a_.stacking = x_->atom("_NET_CLIENT_LIST_STACKING");
    a_.pid = x_->atom("_NET_WM_PID");
    a_.type = x_->atom("_NET_WM_WINDOW_TYPE");
    a_.desktop = x_->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    a_.dock = x_->atom("_NET_WM_WINDOW_TYPE_DOCK");
    a_.state = x_->atom("_NET_WM_STATE");
    a_.hidden = x_->atom("_NET_WM_STATE_HIDDEN");
    a_.supported = x_->atom("_NET_SUPPORTED");
    a_.wm_check = x_->atom("_NET_SUPPORTING_WM_CHECK");
    for (const char* popup : {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                              "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                              "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND", "_NET_WM_WINDOW_TYPE_MENU"})
      a_.popups.push_back(x_->atom(popup));
  }

  int32_t own_pid() const override { return static_cast<int32_t>(::getpid()); }

  std::optional<RunningApp> frontmost_application() override {
    int32_t pid = 0;
    {
      auto l = x_->lock();
      // A pid of 0 stands for no front window or one whose owner cannot be told.
      pid = pid_of(front_window());
      (void)x_->sync_errors();  // a window gone meanwhile only means no answer
    }
    if (pid <= 0) return std::nullopt;
    return running_application(pid);
  }

  // The process must be alive, but it needs no window: without one the policy stays Accessory and
  // bundle_id stays empty. The class of its frontmost window that layer_of does not reject becomes
  // the bundle_id, and a single window on layer 0 is enough to make the policy Regular.
  std::optional<RunningApp> running_application(int32_t pid) override {
    if (pid <= 0 || !process_alive(pid)) return std::nullopt;
    RunningApp app{.pid = pid, .policy = ActivationPolicy::Accessory};
    {
      auto l = x_->lock();
      for (::Window w : stacked_front_to_back()) {
        if (pid_of(w) != pid) continue;
        const int layer = layer_of(w);
        if (layer < 0) continue;
        if (app.bundle_id.empty()) app.bundle_id = window_class(w);
        if (layer == 0) app.policy = ActivationPolicy::Regular;
      }
      (void)x_->sync_errors();
    }
    // The namer is copied out and called with neither lock held, so a slow one does not hold up X
    // requests and one that calls set_application_namer does not deadlock.
    ApplicationNamer namer;
    {
      std::lock_guard l(g_namer_mu);
      namer = g_namer;
    }
    std::optional<std::string> name = namer ? namer(pid) : std::nullopt;
    if (!name || name->empty()) name = proc_comm(pid);
    app.name = name.value_or("");
    return app;
  }

  // Picks the pid's topmost ordinary window and asks the window manager to activate it, or raises
  // and focuses it directly when no manager offers that. True means the server reported no error,
  // not that the window already has the focus.
  bool activate(int32_t pid, bool) override {
    if (pid <= 0) return false;
    auto l = x_->lock();
    ::Window target = 0;
    for (::Window w : stacked_front_to_back()) {
      if (pid_of(w) == pid && layer_of(w) == 0 && viewable_or_managed(w)) {
        target = w;
        break;
      }
    }
    (void)x_->sync_errors();
    // The errors of the search were drained just above, so the check at the end speaks for the
    // activation request alone.
    if (!target) return false;
    Display* d = x_->display();
    if (window_manager_activates()) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = target;
      e.xclient.message_type = a_.active;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // from a pager: focus-stealing prevention lets it through
      e.xclient.data.l[1] = CurrentTime;
      // The message goes to the root window with the substructure masks because that is where a
      // window manager listens for such requests.
      XSendEvent(d, x_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XRaiseWindow(d, target);
      XSetInputFocus(d, target, RevertToParent, CurrentTime);
    }
    return x_->sync_errors() == 0;
  }

  std::vector<ScreenWindow> on_screen_windows() override {
    std::vector<ScreenWindow> out;
    auto l = x_->lock();
    Display* d = x_->display();
    for (::Window w : stacked_front_to_back()) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
      // Override-redirect windows bypass the window manager, so they count as popups whatever type
      // they declare.
      const int layer = attrs.override_redirect ? kPopupLayer : layer_of(w);
      if (layer < 0) continue;
      int x = 0, y = 0;
      ::Window child = 0;
      // The attributes give a position relative to the parent, which under most window managers is
      // a frame; translating the window's own origin gives its position on the root.
      XTranslateCoordinates(d, w, x_->root(), 0, 0, &x, &y, &child);
      out.push_back(ScreenWindow{.layer = layer,
                                 .owner_pid = pid_of(w),
                                 .x = static_cast<double>(x),
                                 .y = static_cast<double>(y),
                                 .width = static_cast<double>(attrs.width),
                                 .height = static_cast<double>(attrs.height)});
    }
    (void)x_->sync_errors();
    return out;
  }

 private:
  struct Atoms {
    ::Atom active, stacking, pid, type, desktop, dock, state, hidden, supported, wm_check;
    std::vector<::Atom> popups;
  };

  // The window manager's client list when there is one (bottom to top), else the root's children.
  std::vector<::Window> stacked_front_to_back() {
    std::vector<::Window> windows;
    auto list = window_manager_running() ? x_->cardinals(x_->root(), a_.stacking, XA_WINDOW) : std::nullopt;
    if (list) {
      windows.assign(list->begin(), list->end());
    } else {
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(x_->display(), x_->root(), &root, &parent, &children, &count)) {
        windows.assign(children, children + count);
        if (children) XFree(children);
      }
    }
    // Both sources list the bottom window first, so reversing puts the front one at index 0, which
    // lets activate stop at its first match.
    std::reverse(windows.begin(), windows.end());
    return windows;
  }

  // The window with the keyboard focus: the manager's active window, else the input focus (the
  // window under the pointer while the focus follows it).
  ::Window front_window() {
    if (window_manager_running())
      if (auto active = x_->cardinals(x_->root(), a_.active, XA_WINDOW)) return active->empty() ? 0 : (*active)[0];
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x_->display(), &focus, &revert);
    // PointerRoot is a marker and not a window, so the root's child under the pointer takes its
    // place; that is 0 when the pointer is over the bare root.
    if (focus == PointerRoot) {
      ::Window root = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned int mask = 0;
      XQueryPointer(x_->display(), x_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child;
    }
    if (focus == x_->root()) return 0;
    return focus;
  }

  // _NET_WM_PID of the window or its nearest ancestor below the root; else of a direct child
  // (a frame of a manager that does not publish its client list).
  int32_t pid_of(::Window w) {
    Display* d = x_->display();
    // Climbs from the window towards the root and stops at the first window that carries a pid.
    // Only the starting window has its children searched, since the children of an ancestor could
    // belong to other applications. The answer is 0 when nothing is found or the tree cannot be
    // read.
    for (::Window at = w; at && at != x_->root();) {
      if (auto pid = x_->cardinals(at, a_.pid, XA_CARDINAL); pid && !pid->empty())
        return static_cast<int32_t>((*pid)[0]);
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, at, &root, &parent, &children, &count)) return 0;
      if (at == w) {
        for (unsigned int i = 0; i < count; ++i)
          if (auto pid = x_->cardinals(children[i], a_.pid, XA_CARDINAL); pid && !pid->empty()) {
            XFree(children);
            return static_cast<int32_t>((*pid)[0]);
          }
      }
      if (children) XFree(children);
      at = parent;
    }
    return 0;
  }

  // -1 for what is not an application window on screen: desktops and minimised windows.
  int layer_of(::Window w) {
    // The first type in the list that is known here decides, before the state is looked at. A
    // window with no type, or only unknown ones, is ordinary unless its state says hidden.
    if (auto types = x_->cardinals(w, a_.type, XA_ATOM)) {
      for (auto t : *types) {
        if (t == a_.desktop) return -1;
        if (t == a_.dock) return kPanelLayer;
        if (std::find(a_.popups.begin(), a_.popups.end(), t) != a_.popups.end()) return kPopupLayer;
      }
    }
    if (auto states = x_->cardinals(w, a_.state, XA_ATOM))
      if (std::find(states->begin(), states->end(), a_.hidden) != states->end()) return -1;
    return 0;
  }

  bool viewable_or_managed(::Window w) {
    if (window_manager_activates()) return true;  // the manager maps what it activates
    // Without a manager activate sets the focus itself, and the server refuses the focus to a
    // window that is not viewable.
    XWindowAttributes attrs{};
    return XGetWindowAttributes(x_->display(), w, &attrs) && attrs.map_state == IsViewable;
  }

  // A window manager that exited leaves its root properties behind (the client list, what it
  // supported): only the check window it keeps alive, naming itself, says one runs now.
  bool window_manager_running() {
    // The root names a check window and that window must name itself through the same property. An
    // id left by a manager that has gone fails the second read or the comparison.
    auto check = x_->cardinals(x_->root(), a_.wm_check, XA_WINDOW);
    if (!check || check->empty()) return false;
    const auto self = x_->cardinals(static_cast<::Window>((*check)[0]), a_.wm_check, XA_WINDOW);
    (void)x_->sync_errors();  // a check window that is gone raises BadWindow: that is the answer, not a fault
    return self && !self->empty() && (*self)[0] == (*check)[0];
  }

  // A running manager is not enough: it must also list _NET_ACTIVE_WINDOW among the features it
  // supports, otherwise activate would send a message that nobody acts on.
  bool window_manager_activates() {
    if (!window_manager_running()) return false;
    auto supported = x_->cardinals(x_->root(), a_.supported, XA_ATOM);
    return supported && std::find(supported->begin(), supported->end(), a_.active) != supported->end();
  }

  std::string window_class(::Window w) {
    XClassHint hint{};
    if (!XGetClassHint(x_->display(), w, &hint)) return {};
    // Xlib allocates both strings of the hint, so each is freed on its own once the class has been
    // copied.
    std::string out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  std::unique_ptr<x11::Connection> x_;
  Atoms a_{};
};

}  // namespace

// A non-empty XDG_SESSION_TYPE settles it alone: "Wayland" in any letter case gives Wayland, any
// other value X11. WAYLAND_DISPLAY is read only when the type is unset or empty.
SessionType session_type_from_environment() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && *type) return unicode::ascii_lowercase(type) == "wayland" ? SessionType::Wayland : SessionType::X11;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland ? SessionType::Wayland : SessionType::X11;
}

void set_application_namer(ApplicationNamer namer) {
  std::lock_guard l(g_namer_mu);
  g_namer = std::move(namer);
}

Result<std::shared_ptr<Workspace>> make_x11_workspace(const std::string& display_name) {
  auto x = x11::Connection::open(display_name);
  if (!x) return std::unexpected(x.error());
  return std::shared_ptr<Workspace>(std::make_shared<X11Workspace>(std::move(*x)));
}

// Each facility is set up on its own, so one failure is logged and the others still go in; a
// failed workspace or keyboard leaves its field as the caller passed it. The clipboard is returned
// rather than stored, and null means only that the clipboard failed.
std::shared_ptr<X11Pasteboard> add_x11_facilities(DesktopFacilities& facilities, const std::string& display_name,
                                                  SessionType session) {
  auto logger = log::get("corvale::native::desktop::x11_desktop_workspace_linux");
  if (auto w = make_x11_workspace(display_name))
    facilities.workspace = *w;
  else
    logger->error("The running applications are unknown: {}", w.error().message);
  if (auto k = make_xtest_keyboard(display_name, session))
    facilities.keyboard = *k;
  else
    logger->error("Synthetic keys are unavailable: {}", k.error().message);
  auto board = make_x11_pasteboard(display_name);
  if (!board) {
    logger->error("The clipboard is unavailable: {}", board.error().message);
    return nullptr;
  }
  return *board;
}

}  // namespace corvale::native
