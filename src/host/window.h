#pragma once
// Windows by label. A window here is the host's record of one page (its label, visibility, focus
// and geometry); how it is put in front of the user is the presenter's business. Every call is
// safe from any thread; window events reach the window-event handler on the main thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvale::host {

class EventLoop;

enum class Theme { Light, Dark };

struct WindowConfig {
  std::string label = {};
  std::string page = "index.html";  // path of the embedded page
  std::string title = {};
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> x = {};  // x and y none: the platform's default place
  std::optional<int> y = {};
  bool visible = true;
  bool focus = true;  // takes the focus when it is first shown
  bool resizable = true;
  // Painted before the page has loaded; RGBA.
  std::array<uint8_t, 4> background = {255, 255, 255, 255};
  // A fixed appearance of the page that does not follow the system's (none: follows it). The
  // ThemeChanged events still report the system's appearance, which the tray follows.
  std::optional<Theme> theme = {};
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;       // Focused
  Geometry geometry{};        // Moved, Resized
  Theme theme = Theme::Dark;  // ThemeChanged
  // CloseRequested only: keeps the window.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class WindowManager;

class Window {
 public:
  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  Result<> show();
  Result<> hide();       // a hidden window also loses the focus
  Result<> set_focus();  // fails for a hidden window
  Result<> set_position(int x, int y);
  Result<> set_size(int width, int height);  // held to the minimum size
  // Asks to close: the window-event handler may prevent it; otherwise the window is destroyed.
  void close();
  Result<> destroy();

  bool is_visible() const;
  bool is_focused() const;
  bool is_destroyed() const;
  Geometry geometry() const;

 private:
  friend class WindowManager;
  struct Core;
  Window(std::shared_ptr<Core> core, WindowConfig config, Geometry g);

  std::shared_ptr<Core> core_;
  WindowConfig config_;
  // Guarded by core_->mu.
  Geometry geometry_;
  bool visible_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool presented_ = false;
};

class WindowManager {
 public:
  using EventHandler = std::function<void(Window&, WindowEvent&)>;
  // Told when a window is shown or asked to take the focus, outside every lock.
  using Presenter = std::function<void(Window&)>;

  explicit WindowManager(EventLoop& loop);
  ~WindowManager();

  Result<std::shared_ptr<Window>> create(WindowConfig config);
  std::shared_ptr<Window> get(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> all() const;  // in the order of creation

  void set_event_handler(EventHandler handler);
  void set_presenter(Presenter presenter);

  Theme theme() const;
  // The system appearance changed: every window gets a ThemeChanged event.
  void set_theme(Theme theme);

 private:
  std::shared_ptr<Window::Core> core_;
};

}  // namespace corvale::host
