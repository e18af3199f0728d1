/*
 * Keeps the model of the application's windows (geometry, visibility, focus, parentage) and
 * mirrors it to an optional desktop backend. The manager and its windows share one Core, whose
 * single mutex guards the state of them all. A typical change edits the model under that lock,
 * copies out what it needs, releases the lock, and then posts events to the main loop and calls
 * the backend. Changes made by the desktop come back through desktop_changed(), which updates the
 * model and posts events without calling the backend again. Without a backend the same calls still
 * work on the model, and menus and drags can be scripted in advance.
 */
#include "host/window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/event_loop.h"

namespace corvale::host {

// The window list here owns the windows while each window owns the Core, a cycle that destroy()
// breaks for one window and the manager's destructor for the rest. Methods ending in _locked
// expect the caller to hold mu, which is not recursive.
struct Window::Core {
  EventLoop& loop;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Window>> windows;
  WindowManager::EventHandler handler;
  std::shared_ptr<WindowBackend> backend;
  Theme theme = Theme::Dark;
  std::vector<Monitor> monitors{Monitor{0, 0, 1920, 1080, 1.0}};
  std::vector<WindowManager::MouseMonitor> global_monitors;
  std::vector<WindowManager::MouseMonitor> local_monitors;
  std::vector<WindowManager::MenuTrackingObserver> menu_observers;
  WindowManager::MenuHandler menu_handler;
  std::optional<PoppedMenu> last_popup;
  bool menu_open = false;
  std::optional<std::string> next_choice;
  std::optional<ScreenPoint> next_drag_end;
  ScreenPoint mouse{};
  bool responds_to_prevents_activation = true;
  bool focus_granted_on_request = true;

  explicit Core(EventLoop& l) : loop(l) {}

  double scale_at_locked(int x, int y) const {
    // The first monitor containing the point wins. A point outside them all takes the first
    // monitor's scale, and an empty list gives 1.0.
    for (const auto& m : monitors)
      if (m.contains(x, y)) return m.scale;
    return monitors.empty() ? 1.0 : monitors.front().scale;
  }

  // Turns a raw this into an owning pointer. It returns null once the window has left the list, so
  // destroy() must call it before erasing.
  std::shared_ptr<Window> find_locked(const Window* w) const {
    for (const auto& p : windows)
      if (p.get() == w) return p;
    return nullptr;
  }

  // Delivers an event to the handler on the main thread. For a close request the window is
  // destroyed afterwards unless the handler prevented it.
  void send(std::shared_ptr<Window> w, WindowEvent ev) {
    // The task holds its own references to the Core and the window, so both outlive a manager or a
    // caller that lets go before the event is delivered.
    auto core = w->core_;
    loop.post([core, w = std::move(w), ev]() mutable {
      WindowManager::EventHandler h;
      {
        std::lock_guard l(core->mu);
        // The handler is read at delivery, not when the event was posted, so a handler installed
        // in between receives it. It runs outside the lock and may call window methods.
        h = core->handler;
      }
      if (h) h(*w, ev);
      // The handler may have destroyed the window itself; either way it is gone.
      if (ev.kind == WindowEventKind::CloseRequested && !ev.close_prevented) (void)w->destroy();
    });
  }

  // The backend, once the window is on it.
  std::shared_ptr<WindowBackend> backend_of_locked(const Window& w) const { return w.on_backend_ ? backend : nullptr; }
};

Window::Window(std::shared_ptr<Core> core, WindowConfig config, Geometry g)
    : core_(std::move(core)), config_(std::move(config)), geometry_(g), title_(config_.title) {
  maximized_ = config_.maximized;
  // A position counts as chosen only when both coordinates were configured; x alone leaves this
  // false.
  positioned_ = config_.x.has_value() && config_.y.has_value();
}

namespace {
Result<> gone(const std::string& label) { return fail("Window {} no longer exists", label); }
}  // namespace

Result<> Window::show() {
  std::shared_ptr<Window> self;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    // Both flags are needed: visible_ may be set while there is no backend, and presented_ records
    // that the window was also handed to one to be shown.
    if (visible_ && presented_) return {};
    visible_ = true;
    self = core_->find_locked(this);
    backend = core_->backend_of_locked(*this);
    if (backend) presented_ = true;
  }
  if (backend) backend->show(*self);
  return {};
}

Result<> Window::hide() {
  std::shared_ptr<Window> self;
  std::shared_ptr<WindowBackend> backend;
  bool was_focused = false;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    visible_ = false;
    // The exchange makes sure that the loss of focus is announced only if the window had it.
    // Hiding gives the focus to no other window.
    was_focused = std::exchange(focused_, false);
    self = core_->find_locked(this);
    backend = core_->backend_of_locked(*this);
  }
  if (was_focused) core_->send(self, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  if (backend) backend->hide(*self);
  return {};
}

Result<> Window::set_focus() {
  std::shared_ptr<Window> self;
  std::shared_ptr<Window> previous;
  bool changed = false;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    if (!visible_) return fail("Window {} is hidden", label());
    if (!config_.focusable) return fail("Window {} cannot take the focus", label());
    self = core_->find_locked(this);
    backend = core_->backend_of_locked(*this);
    // When focus is not granted on request, the flags stay as they are and only the backend is
    // asked. The model then changes when desktop_changed() reports the focus.
    if (!focused_ && core_->focus_granted_on_request) {
      // Clearing the flag on the other windows keeps at most one window focused in the model.
      for (const auto& w : core_->windows) {
        if (w.get() != this && w->focused_) {
          w->focused_ = false;
          previous = w;
        }
      }
      focused_ = true;
      changed = true;
    }
  }
  // The loss is posted before the gain.
  if (previous) core_->send(previous, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  if (changed) core_->send(self, WindowEvent{.kind = WindowEventKind::Focused, .focused = true});
  if (backend) backend->focus(*self);
  return {};
}

Result<> Window::set_position(int x, int y) {
  std::vector<std::pair<std::shared_ptr<Window>, Geometry>> moved, on_desktop;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    // Set before the early return, so asking for the place the window already has still counts as
    // choosing a position.
    positioned_ = true;
    if (geometry_.x == x && geometry_.y == y) return {};
    // The offset is taken before the geometry is overwritten. Moving from (100, 100) to (130, 90)
    // gives dx 30 and dy -10, so a child at (110, 150) goes to (140, 140).
    const int dx = x - geometry_.x, dy = y - geometry_.y;
    geometry_.x = x;
    geometry_.y = y;
    moved.emplace_back(core_->find_locked(this), geometry_);
    // Child windows keep their place relative to the parent, as the desktop moves them.
    for (const auto& weak : children_) {
      auto child = weak.lock();
      if (!child || child->destroyed_) continue;
      child->geometry_.x += dx;
      child->geometry_.y += dy;
      moved.emplace_back(child, child->geometry_);
    }
    backend = core_->backend;
    // on_backend_ is guarded by the lock, so the windows the backend must move are picked here.
    // The copied geometries keep events and moves consistent with this change even if another
    // thread moves a window next.
    for (const auto& [w, g] : moved)
      if (w->on_backend_) on_desktop.emplace_back(w, g);
  }
  for (auto& [w, g] : moved) core_->send(w, WindowEvent{.kind = WindowEventKind::Moved, .geometry = g});
  // A desktop moves no child windows along by itself: each is moved to its new place.
  if (backend)
    for (auto& [w, g] : on_desktop) backend->move(*w, g.x, g.y);
  return {};
}

namespace {
// Rounds to the nearest pixel with halves away from zero: 49.5 becomes 50 and -0.5 becomes -1.
int round_px(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

double Window::scale_factor() const {
  std::lock_guard l(core_->mu);
  // The window's top-left corner decides which monitor's scale applies, even when most of the
  // window lies on another.
  return core_->scale_at_locked(geometry_.x, geometry_.y);
}

std::optional<Monitor> Window::current_monitor() const {
  std::lock_guard l(core_->mu);
  for (const auto& m : core_->monitors)
    if (m.contains(geometry_.x, geometry_.y)) return m;
  // A window whose corner is on no monitor is reported on the first one. Nothing is returned only
  // when the list is empty.
  if (core_->monitors.empty()) return std::nullopt;
  return core_->monitors.front();
}

Result<> Window::set_logical_position(double x, double y) {
  // The scale is that of the monitor the window is on now, not of the destination. At 1.5, the
  // logical point (100, 33) becomes (150, 50). scale_factor() has released the lock again before
  // set_position() takes it.
  const double s = scale_factor();
  return set_position(round_px(x * s), round_px(y * s));
}

Result<> Window::set_logical_size(double width, double height) {
  const double s = scale_factor();
  // At scale 2, 400x300 becomes 800x600. A size that rounds to 0 is refused by set_size().
  return set_size(round_px(width * s), round_px(height * s));
}

bool Window::on_main_thread() const { return core_->loop.is_main_thread(); }

NativeFlags Window::native_flags() const {
  std::lock_guard l(core_->mu);
  return native_;
}

// Stores the flags only; no event is posted and the backend is not called.
void Window::set_native_flags(const NativeFlags& flags) {
  std::lock_guard l(core_->mu);
  native_ = flags;
}

std::shared_ptr<Window> Window::parent() const {
  std::lock_guard l(core_->mu);
  return parent_.lock();
}

void Window::add_child(const std::shared_ptr<Window>& child) {
  if (!child || child.get() == this) return;
  // This one lock also covers the child's and the old parent's fields, so the windows must belong
  // to the same manager.
  std::lock_guard l(core_->mu);
  // A window has one parent at a time, so it leaves the old parent's list first. Otherwise moving
  // the old parent would still drag it along.
  if (auto old = child->parent_.lock(); old && old.get() != this)
    std::erase_if(old->children_, [&](const std::weak_ptr<Window>& w) { return w.lock() == child; });
  // Adding the same child again must not list it twice, because set_position() would then shift it
  // twice for one move.
  if (child->parent_.lock().get() != this) children_.push_back(child);
  child->parent_ = core_->find_locked(this);
}

void Window::remove_child(const std::shared_ptr<Window>& child) {
  if (!child) return;
  std::lock_guard l(core_->mu);
  // Entries of windows that no longer exist are swept out in the same pass.
  std::erase_if(children_, [&](const std::weak_ptr<Window>& w) { return w.expired() || w.lock() == child; });
  // A child that has since moved to another parent keeps that parent.
  if (child->parent_.lock().get() == this) child->parent_.reset();
}

Result<> Window::start_dragging() {
  std::optional<ScreenPoint> end;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    // The scripted end point is used up by this drag, even when a backend carries the drag out.
    end = std::exchange(core_->next_drag_end, std::nullopt);
    backend = core_->backend_of_locked(*this);
  }
  // The desktop's drag reports where the window went through its configure events.
  if (backend)
    if (auto r = backend->drag(*this)) return *r;
  if (!end) return {};  // released where it was pressed
  return set_position(end->x, end->y);
}

Result<> Window::set_size(int width, int height) {
  if (width <= 0 || height <= 0) return fail("Invalid window size {}x{}", width, height);
  std::shared_ptr<Window> self;
  std::shared_ptr<WindowBackend> backend;
  Geometry g;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    backend = core_->backend_of_locked(*this);
    width = std::max(width, config_.min_width);
    height = std::max(height, config_.min_height);
    // Compared after the minimum is applied, so a request that ends up at the current size posts
    // no event and does not reach the backend.
    if (geometry_.width == width && geometry_.height == height) return {};
    geometry_.width = width;
    geometry_.height = height;
    g = geometry_;
    self = core_->find_locked(this);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Resized, .geometry = g});
  if (backend) backend->resize(*self, g.width, g.height);
  return {};
}

Result<> Window::set_title(std::string title) {
  std::shared_ptr<Window> self;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    if (title_ == title) return {};
    // Copied rather than moved, because the backend is given the same text after the lock is
    // released.
    title_ = title;
    self = core_->find_locked(this);
    backend = core_->backend_of_locked(*this);
  }
  if (backend) backend->set_title(*self, title);
  return {};
}

std::string Window::title() const {
  std::lock_guard l(core_->mu);
  return title_;
}

void Window::close() {
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return;
    self = core_->find_locked(this);
  }
  // Only asks: the window stays until the posted event has been handled, and the task in send()
  // then destroys it unless the handler prevented that.
  core_->send(self, WindowEvent{.kind = WindowEventKind::CloseRequested});
}

Result<> Window::destroy() {
  std::shared_ptr<Window> self;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    // A second call fails here, so Destroyed is posted once per window. This also covers a handler
    // that destroyed the window itself during a close request.
    if (destroyed_) return gone(label());
    destroyed_ = true;
    visible_ = false;
    focused_ = false;
    // Taken before the erase, after which the lookup would return null. This reference also keeps
    // the window alive for the event and the backend call below.
    self = core_->find_locked(this);
    backend = core_->backend_of_locked(*this);
    // From here on get() no longer finds the window and its label can be used again, even if the
    // Destroyed event has not been delivered yet.
    std::erase(core_->windows, self);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Destroyed});
  if (backend) backend->destroy(*self);
  return {};
}

bool Window::is_visible() const {
  std::lock_guard l(core_->mu);
  return visible_;
}
bool Window::is_focused() const {
  std::lock_guard l(core_->mu);
  return focused_;
}
bool Window::is_destroyed() const {
  std::lock_guard l(core_->mu);
  return destroyed_;
}
bool Window::is_maximized() const {
  std::lock_guard l(core_->mu);
  return maximized_;
}
bool Window::is_minimized() const {
  std::lock_guard l(core_->mu);
  return minimized_;
}
Geometry Window::geometry() const {
  std::lock_guard l(core_->mu);
  return geometry_;
}
bool Window::has_position() const {
  std::lock_guard l(core_->mu);
  // True after a complete configured position or a call to set_position(). A geometry reported by
  // the desktop does not set it.
  return positioned_;
}

// The Core keeps a reference to the loop, so the loop must outlive the windows and not just the
// manager.
WindowManager::WindowManager(EventLoop& loop) : core_(std::make_shared<Window::Core>(loop)) {}

WindowManager::~WindowManager() {
  // These locals are declared outside the locked block so that what they take over is destroyed
  // after the lock is released. A window or callback that locks the Core while being destroyed
  // would otherwise deadlock.
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<MouseMonitor> global, local;
  std::vector<MenuTrackingObserver> observers;
  MenuHandler handler;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    // Windows hold the core, and monitors and observers may hold windows: both cycles break here.
    windows = std::exchange(core_->windows, {});
    backend = std::exchange(core_->backend, nullptr);
    global = std::exchange(core_->global_monitors, {});
    local = std::exchange(core_->local_monitors, {});
    observers = std::exchange(core_->menu_observers, {});
    handler = std::exchange(core_->menu_handler, {});
  }
}

Result<std::shared_ptr<Window>> WindowManager::create(WindowConfig config) {
  if (config.label.empty()) return fail("A window needs a label");
  // Read before config is moved into the window. Focus is requested only for a focusable window,
  // since set_focus() fails for the others.
  bool visible = config.visible;
  bool focus = config.focus && config.focusable;
  std::shared_ptr<Window> w;
  std::shared_ptr<WindowBackend> backend;
  {
    std::lock_guard l(core_->mu);
    // The configuration is logical, the window's geometry physical.
    const double s = core_->monitors.empty() ? 1.0 : core_->monitors.front().scale;
    // The first monitor's scale applies, as there is no window to locate yet. At 1.5, a width of
    // 200 with a minimum of 300 gives 450 pixels; a missing coordinate becomes 0.
    Geometry g{round_px(config.x.value_or(0) * s), round_px(config.y.value_or(0) * s),
               round_px(std::max(config.width, config.min_width) * s),
               round_px(std::max(config.height, config.min_height) * s)};
    // The label is checked under the same lock that adds the window, so two threads cannot both
    // create one label.
    for (const auto& existing : core_->windows)
      if (existing->label() == config.label) return fail("A window labelled {} already exists", config.label);
    w = std::shared_ptr<Window>(new Window(core_, std::move(config), g));
    core_->windows.push_back(w);
    backend = core_->backend;
    // Marked under the lock together with the copy of the backend, so a set_backend() that follows
    // does not create the window a second time.
    w->on_backend_ = backend != nullptr;
  }
  // The backend must know the window before show() and set_focus() refer to it.
  if (backend) backend->create(*w);
  if (visible) {
    // A window just made is neither destroyed nor hidden, so neither call can fail.
    (void)w->show();
    if (focus) (void)w->set_focus();
  }
  return w;
}

std::shared_ptr<Window> WindowManager::get(std::string_view label) const {
  std::lock_guard l(core_->mu);
  for (const auto& w : core_->windows)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> WindowManager::all() const {
  std::lock_guard l(core_->mu);
  // A snapshot: windows in it may be destroyed while the caller walks it.
  return core_->windows;
}

void WindowManager::set_event_handler(EventHandler handler) {
  std::lock_guard l(core_->mu);
  core_->handler = std::move(handler);
}

void WindowManager::set_backend(std::shared_ptr<WindowBackend> backend) {
  struct Pending {
    std::shared_ptr<Window> window;
    bool show, focus;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard l(core_->mu);
    core_->backend = backend;
    if (!backend) {
      // The windows live on in the model. Clearing the mark lets the next backend receive them.
      for (const auto& w : core_->windows) w->on_backend_ = false;
      return;
    }
    for (const auto& w : core_->windows) {
      // Windows still marked from an earlier backend are skipped. Setting null first is what makes
      // a new backend create them.
      if (w->on_backend_) continue;
      w->on_backend_ = true;
      if (w->visible_) w->presented_ = true;
      // Visibility and focus are copied under the lock because the backend is called after it is
      // released.
      pending.push_back({w, w->visible_, w->focused_});
    }
  }
  // Windows made before there was anywhere to show them appear now.
  for (const auto& p : pending) {
    backend->create(*p.window);
    if (p.show) backend->show(*p.window);
    if (p.focus) backend->focus(*p.window);
  }
}

void WindowManager::set_focus_granted_on_request(bool granted) {
  std::lock_guard l(core_->mu);
  core_->focus_granted_on_request = granted;
}

void WindowManager::desktop_changed(const std::string& label, const DesktopChange& change) {
  auto w = get(label);
  if (!w) return;
  std::vector<std::pair<std::shared_ptr<Window>, WindowEvent>> events;
  {
    std::lock_guard l(core_->mu);
    // The window may have been destroyed between get() and taking this lock.
    if (w->destroyed_) return;
    switch (change.kind) {
      case DesktopChange::Kind::CloseRequested:
        events.emplace_back(w, WindowEvent{.kind = WindowEventKind::CloseRequested});
        break;
      case DesktopChange::Kind::Focused:
        // A report of what the model already holds, such as the echo of a successful set_focus(),
        // posts nothing.
        if (w->focused_ == change.focused) break;
        if (change.focused) {
          for (const auto& other : core_->windows) {
            if (other != w && other->focused_) {
              other->focused_ = false;
              events.emplace_back(other, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
            }
          }
        }
        w->focused_ = change.focused;
        events.emplace_back(w, WindowEvent{.kind = WindowEventKind::Focused, .focused = change.focused});
        break;
      case DesktopChange::Kind::Configured: {
        const Geometry old = w->geometry_, now = change.geometry;
        // Empty sizes are ignored, and so is a report equal to the stored geometry, which is what
        // follows a move or resize made through this model.
        if (now.width <= 0 || now.height <= 0 || old == now) break;
        w->geometry_ = now;
        // Going from (0, 0) 800x600 to (10, 0) 800x600 posts only Moved. When both parts change,
        // Moved comes before Resized, and both carry the full new geometry.
        if (old.x != now.x || old.y != now.y)
          events.emplace_back(w, WindowEvent{.kind = WindowEventKind::Moved, .geometry = now});
        if (old.width != now.width || old.height != now.height)
          events.emplace_back(w, WindowEvent{.kind = WindowEventKind::Resized, .geometry = now});
        break;
      }
      // Stored without an event; readers ask is_maximized() and is_minimized().
      case DesktopChange::Kind::State:
        w->maximized_ = change.maximized;
        w->minimized_ = change.minimized;
        break;
    }
  }
  for (auto& [window, ev] : events) core_->send(window, ev);
}

Theme WindowManager::theme() const {
  std::lock_guard l(core_->mu);
  return core_->theme;
}

void WindowManager::set_theme(Theme theme) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard l(core_->mu);
    // Setting the current theme again posts nothing. Otherwise each window listed at this moment
    // gets one event.
    if (core_->theme == theme) return;
    core_->theme = theme;
    windows = core_->windows;
  }
  for (const auto& w : windows) core_->send(w, WindowEvent{.kind = WindowEventKind::ThemeChanged, .theme = theme});
}

std::vector<Monitor> WindowManager::monitors() const {
  std::lock_guard l(core_->mu);
  return core_->monitors;
}

std::optional<Monitor> WindowManager::primary_monitor() const {
  std::lock_guard l(core_->mu);
  if (core_->monitors.empty()) return std::nullopt;
  return core_->monitors.front();
}

void WindowManager::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard l(core_->mu);
  // The order matters: the first monitor is the primary one and the fallback for scale and lookup.
  // Existing windows keep their physical geometry.
  core_->monitors = std::move(monitors);
}

// Monitors are only ever added; they stay until the manager is destroyed.
void WindowManager::add_mouse_down_monitor(bool global, MouseMonitor monitor) {
  std::lock_guard l(core_->mu);
  (global ? core_->global_monitors : core_->local_monitors).push_back(std::move(monitor));
}

void WindowManager::add_menu_tracking_observer(MenuTrackingObserver observer) {
  std::lock_guard l(core_->mu);
  core_->menu_observers.push_back(std::move(observer));
}

bool WindowManager::has_input_monitors() const {
  std::lock_guard l(core_->mu);
  return !core_->global_monitors.empty() || !core_->local_monitors.empty() || !core_->menu_observers.empty();
}

void WindowManager::mouse_down(ScreenPoint point) {
  std::vector<MouseMonitor> monitors;
  std::vector<MenuTrackingObserver> observers;
  bool close_menu = false;
  {
    std::lock_guard l(core_->mu);
    // Stored first, so a monitor called below already reads this point from mouse_location().
    core_->mouse = point;
    bool inside = false;
    for (const auto& w : core_->windows) {
      const auto& g = w->geometry_;
      // The right and bottom edges are exclusive: a window at x 100 with width 50 covers 100 to
      // 149. Hidden windows do not count.
      if (w->visible_ && point.x >= g.x && point.y >= g.y && point.x < g.x + g.width && point.y < g.y + g.height)
        inside = true;
    }
    // A press inside one of the windows goes to the local monitors only, any other press to the
    // global ones.
    monitors = inside ? core_->local_monitors : core_->global_monitors;
    // Reading and clearing the flag in one step lets a single press end the menu, so observers
    // hear of the end once.
    close_menu = std::exchange(core_->menu_open, false);
    if (close_menu) observers = core_->menu_observers;
  }
  for (const auto& m : monitors) m(point);
  for (const auto& o : observers) o(false);
}

ScreenPoint WindowManager::mouse_location() const {
  std::lock_guard l(core_->mu);
  return core_->mouse;
}

bool WindowManager::responds_to_prevents_activation() const {
  std::lock_guard l(core_->mu);
  return core_->responds_to_prevents_activation;
}

void WindowManager::set_responds_to_prevents_activation(bool responds) {
  std::lock_guard l(core_->mu);
  core_->responds_to_prevents_activation = responds;
}

void WindowManager::set_menu_handler(MenuHandler handler) {
  std::lock_guard l(core_->mu);
  core_->menu_handler = std::move(handler);
}

void WindowManager::desktop_menu_tracking(bool began) {
  std::vector<MenuTrackingObserver> observers;
  {
    std::lock_guard l(core_->mu);
    observers = core_->menu_observers;
  }
  // Passes on tracking reported by the desktop and leaves menu_open alone, which belongs to the
  // scripted menus of popup_menu().
  for (const auto& o : observers) o(began);
}

void WindowManager::desktop_menu_chosen(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard l(core_->mu);
    handler = core_->menu_handler;
  }
  if (handler) handler(id);
}

Result<> WindowManager::popup_menu(const Window& over, std::vector<MenuItem> items) {
  std::vector<MenuTrackingObserver> observers;
  std::optional<std::string> choice;
  MenuHandler handler;
  std::shared_ptr<WindowBackend> backend;
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (over.destroyed_) return fail("Window {} no longer exists", over.label());
    backend = core_->backend_of_locked(over);
    self = core_->find_locked(&over);
    // Recorded before the backend is called, so last_popup() already shows this menu while the
    // backend is handling it.
    if (backend) core_->last_popup = PoppedMenu{over.label(), items};
  }
  if (backend && self)
    if (auto shown = backend->popup_menu(*self, items)) return *shown;
  {
    std::lock_guard l(core_->mu);
    // Checked again because the lock was released during the backend call.
    if (over.destroyed_) return fail("Window {} no longer exists", over.label());
    if (core_->menu_open) return fail("A menu is already open");
    core_->last_popup = PoppedMenu{over.label(), items};
    observers = core_->menu_observers;
    // Taken only after the checks above, so a popup that is refused leaves the choice for the next
    // one. With a choice the menu opens and closes within this call and menu_open stays false.
    choice = std::exchange(core_->next_choice, std::nullopt);
    core_->menu_open = !choice;
    handler = core_->menu_handler;
  }
  for (const auto& o : observers) o(true);
  if (!choice) return {};  // stays open until the next click anywhere
  for (const auto& o : observers) o(false);
  // After choose_in_next_popup("quit"), observers hear true, then false, and the handler gets
  // "quit" if an enabled item has that id. A choice that is absent or disabled closes the menu
  // without reaching the handler, and the call still succeeds.
  const bool offered =
      std::ranges::any_of(items, [&](const MenuItem& m) { return !m.separator && m.enabled && m.id == *choice; });
  if (offered && handler) handler(*choice);
  return {};
}

std::optional<PoppedMenu> WindowManager::last_popup() const {
  std::lock_guard l(core_->mu);
  return core_->last_popup;
}

bool WindowManager::menu_open() const {
  std::lock_guard l(core_->mu);
  return core_->menu_open;
}

void WindowManager::choose_in_next_popup(std::string id) {
  std::lock_guard l(core_->mu);
  // Holds one choice: a second call before the next popup replaces the first.
  core_->next_choice = std::move(id);
}

void WindowManager::end_next_drag_at(ScreenPoint point) {
  std::lock_guard l(core_->mu);
  // Kept until the next start_dragging() on a window that still exists, whichever window that is.
  core_->next_drag_end = point;
}

}  // namespace corvale::host
