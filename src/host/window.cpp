#include "host/window.h"

#include <algorithm>

#include "host/event_loop.h"

namespace corvale::host {

struct Window::Core {
  EventLoop& loop;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Window>> windows;
  WindowManager::EventHandler handler;
  WindowManager::Presenter presenter;
  Theme theme = Theme::Dark;

  explicit Core(EventLoop& l) : loop(l) {}

  std::shared_ptr<Window> find_locked(const Window* w) const {
    for (const auto& p : windows)
      if (p.get() == w) return p;
    return nullptr;
  }

  // Delivers an event to the handler on the main thread. For a close request the window is
  // destroyed afterwards unless the handler prevented it.
  void send(std::shared_ptr<Window> w, WindowEvent ev) {
    auto core = w->core_;
    loop.post([core, w = std::move(w), ev]() mutable {
      WindowManager::EventHandler h;
      {
        std::lock_guard l(core->mu);
        h = core->handler;
      }
      if (h) h(*w, ev);
      if (ev.kind == WindowEventKind::CloseRequested && !ev.close_prevented) (void)w->destroy();
    });
  }

  void present(const std::shared_ptr<Window>& w) {
    WindowManager::Presenter p;
    {
      std::lock_guard l(mu);
      p = presenter;
      if (p) w->presented_ = true;
    }
    if (p) p(*w);
  }
};

Window::Window(std::shared_ptr<Core> core, WindowConfig config, Geometry g)
    : core_(std::move(core)), config_(std::move(config)), geometry_(g) {}

namespace {
Result<> gone(const std::string& label) { return fail("Window {} no longer exists", label); }
}  // namespace

Result<> Window::show() {
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    if (visible_ && presented_) return {};
    visible_ = true;
    self = core_->find_locked(this);
  }
  core_->present(self);
  return {};
}

Result<> Window::hide() {
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    visible_ = false;
    if (!focused_) return {};
    focused_ = false;
    self = core_->find_locked(this);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  return {};
}

Result<> Window::set_focus() {
  std::shared_ptr<Window> self;
  std::shared_ptr<Window> previous;
  bool changed = false;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    if (!visible_) return fail("Window {} is hidden", label());
    self = core_->find_locked(this);
    if (!focused_) {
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
  if (previous) core_->send(previous, WindowEvent{.kind = WindowEventKind::Focused, .focused = false});
  if (changed) core_->send(self, WindowEvent{.kind = WindowEventKind::Focused, .focused = true});
  core_->present(self);
  return {};
}

Result<> Window::set_position(int x, int y) {
  std::shared_ptr<Window> self;
  Geometry g;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    if (geometry_.x == x && geometry_.y == y) return {};
    geometry_.x = x;
    geometry_.y = y;
    g = geometry_;
    self = core_->find_locked(this);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Moved, .geometry = g});
  return {};
}

Result<> Window::set_size(int width, int height) {
  if (width <= 0 || height <= 0) return fail("Invalid window size {}x{}", width, height);
  std::shared_ptr<Window> self;
  Geometry g;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    width = std::max(width, config_.min_width);
    height = std::max(height, config_.min_height);
    if (geometry_.width == width && geometry_.height == height) return {};
    geometry_.width = width;
    geometry_.height = height;
    g = geometry_;
    self = core_->find_locked(this);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Resized, .geometry = g});
  return {};
}

void Window::close() {
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return;
    self = core_->find_locked(this);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::CloseRequested});
}

Result<> Window::destroy() {
  std::shared_ptr<Window> self;
  {
    std::lock_guard l(core_->mu);
    if (destroyed_) return gone(label());
    destroyed_ = true;
    visible_ = false;
    focused_ = false;
    self = core_->find_locked(this);
    std::erase(core_->windows, self);
  }
  core_->send(self, WindowEvent{.kind = WindowEventKind::Destroyed});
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
Geometry Window::geometry() const {
  std::lock_guard l(core_->mu);
  return geometry_;
}

WindowManager::WindowManager(EventLoop& loop) : core_(std::make_shared<Window::Core>(loop)) {}

WindowManager::~WindowManager() {
  std::lock_guard l(core_->mu);
  core_->windows.clear();  // windows hold the core; this breaks the cycle
}

Result<std::shared_ptr<Window>> WindowManager::create(WindowConfig config) {
  if (config.label.empty()) return fail("A window needs a label");
  Geometry g{config.x.value_or(0), config.y.value_or(0), std::max(config.width, config.min_width),
             std::max(config.height, config.min_height)};
  bool visible = config.visible;
  bool focus = config.focus;
  std::shared_ptr<Window> w;
  {
    std::lock_guard l(core_->mu);
    for (const auto& existing : core_->windows)
      if (existing->label() == config.label) return fail("A window labelled {} already exists", config.label);
    w = std::shared_ptr<Window>(new Window(core_, std::move(config), g));
    core_->windows.push_back(w);
  }
  if (visible) {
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
  return core_->windows;
}

void WindowManager::set_event_handler(EventHandler handler) {
  std::lock_guard l(core_->mu);
  core_->handler = std::move(handler);
}

void WindowManager::set_presenter(Presenter presenter) {
  std::vector<std::shared_ptr<Window>> visible;
  {
    std::lock_guard l(core_->mu);
    core_->presenter = std::move(presenter);
    if (!core_->presenter) return;
    for (const auto& w : core_->windows)
      if (w->visible_ && !w->presented_) visible.push_back(w);
  }
  // Windows shown before there was anywhere to show them appear now.
  for (const auto& w : visible) core_->present(w);
}

Theme WindowManager::theme() const {
  std::lock_guard l(core_->mu);
  return core_->theme;
}

void WindowManager::set_theme(Theme theme) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard l(core_->mu);
    if (core_->theme == theme) return;
    core_->theme = theme;
    windows = core_->windows;
  }
  for (const auto& w : windows) core_->send(w, WindowEvent{.kind = WindowEventKind::ThemeChanged, .theme = theme});
}

}  // namespace corvale::host
