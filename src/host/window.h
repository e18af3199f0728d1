#pragma once
// Windows by label. A window here is the host's record of one page (its label, visibility, focus
// and geometry); how it is put in front of the user is the window backend's business (GTK on a
// Linux desktop, an address on standard error without one, nothing when headless). Every call is
// safe from any thread; window events reach the window-event handler on the main thread.
//
// The record is the truth the application reads: a call changes the record, sends its events and
// then tells the backend, outside every lock. What the desktop changes by itself (the close
// button, the focus, the user moving or resizing) comes back through
// WindowManager::desktop_changed, which updates the record and sends the events without calling
// the backend again.
//
// The desktop under the windows is simulated: displays (work areas in physical pixels, each with
// its scale factor; one 1920 x 1080 display at scale 1 at start), the windows' native flags and
// child windows (a child moves with its parent), mouse-down monitors, menu-tracking observers,
// popup menus and native drags. A window's geometry is physical; WindowConfig's is logical and
// is converted with the primary display's scale. Monitors, observers and the menu handler are
// called on the delivering thread (the main thread for the sim verbs) outside every lock.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/tray.h"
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
  // Options of a floating window. A window that is not focusable never takes the focus.
  bool transparent = false;
  // What a transparent window is painted with where the desktop cannot show transparency (an X
  // display without a compositor), so that it reads as the page's own surface, not a black box.
  std::array<uint8_t, 4> opaque_background = {0, 0, 0, 255};
  bool decorations = true;
  bool shadow = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool maximized = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool focusable = true;
};

// A display's work area (the screen without menu bar and Dock), physical pixels.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool operator==(const Monitor&) const = default;
};

struct ScreenPoint {
  int x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The native side of a window: what AppKit keeps beside the page.
struct NativeFlags {
  uint64_t collection_behavior = 0;
  uint64_t style_mask = 0;
  bool hides_on_deactivate = true;
  bool prevents_activation = false;
  bool operator==(const NativeFlags&) const = default;
};

struct PoppedMenu {
  std::string window;
  std::vector<MenuItem> items;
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

class Window : public std::enable_shared_from_this<Window> {
 public:
  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  Result<> show();
  Result<> hide();                           // a hidden window also loses the focus
  Result<> set_focus();                      // fails for a hidden window; see set_focus_granted_on_request
  Result<> set_position(int x, int y);       // physical; attached child windows move along
  Result<> set_size(int width, int height);  // physical; held to the minimum size
  Result<> set_logical_position(double x, double y);
  Result<> set_title(std::string title);
  Result<> set_logical_size(double width, double height);
  // The scale of the display holding the window's top-left corner, else the primary's, else 1.
  double scale_factor() const;
  // The display holding the window's top-left corner, else the primary one; none without displays.
  std::optional<Monitor> current_monitor() const;
  bool on_main_thread() const;

  NativeFlags native_flags() const;
  void set_native_flags(const NativeFlags& flags);
  // The parent this window is attached to as a child window, or none.
  std::shared_ptr<Window> parent() const;
  // Attaches child above this window (detached from any other parent first), or detaches it.
  void add_child(const std::shared_ptr<Window>& child);
  void remove_child(const std::shared_ptr<Window>& child);
  // A native drag of the window by the user; returns when the drag ends (the simulated drag ends
  // where the `drag` verb said, else where it started). Main thread.
  Result<> start_dragging();
  // Asks to close: the window-event handler may prevent it; otherwise the window is destroyed.
  void close();
  Result<> destroy();

  bool is_visible() const;
  bool is_focused() const;
  bool is_destroyed() const;
  // As the desktop last reported it; a simulated window is maximized only when made so.
  bool is_maximized() const;
  bool is_minimized() const;
  Geometry geometry() const;
  // Whether the program chose where the window stands (its configuration or a later move), so a
  // desktop that shows it later puts it there rather than where it likes.
  bool has_position() const;
  std::string title() const;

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
  bool on_backend_ = false;  // created on the backend
  bool positioned_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  std::string title_;
  NativeFlags native_;
  std::weak_ptr<Window> parent_;
  std::vector<std::weak_ptr<Window>> children_;
};

// What puts the windows on a desktop. Called outside every lock, from any thread (a backend
// that must work on the main thread moves the work there itself); geometry is physical. create
// comes first for every window, destroy last; a backend never calls back into the same window's
// setters, only into WindowManager::desktop_changed.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual void create(Window& window) = 0;
  virtual void show(Window& window) = 0;
  virtual void hide(Window& window) = 0;
  virtual void focus(Window& window) = 0;
  virtual void move(Window& window, int x, int y) = 0;
  virtual void resize(Window& window, int width, int height) = 0;
  virtual void set_title(Window& window, const std::string& title) = 0;
  virtual void destroy(Window& window) = 0;
  // What a desktop may do natively; none: the simulated behaviour of WindowManager stands.
  // A popup menu over the window: its choice comes back through WindowManager::desktop_menu_chosen,
  // its opening and closing through desktop_menu_tracking. Main thread.
  virtual std::optional<Result<>> popup_menu(Window&, const std::vector<MenuItem>&) { return std::nullopt; }
  // A native drag of the window by the user; returns when the drag ends. Main thread.
  virtual std::optional<Result<>> drag(Window&) { return std::nullopt; }
};

// A change the desktop made to a window by itself.
struct DesktopChange {
  enum class Kind { CloseRequested, Focused, Configured, State };
  Kind kind;
  bool focused = false;  // Focused
  Geometry geometry{};   // Configured: physical
  bool maximized = false;  // State
  bool minimized = false;  // State
};

class WindowManager {
 public:
  using EventHandler = std::function<void(Window&, WindowEvent&)>;
  using MouseMonitor = std::function<void(ScreenPoint)>;
  using MenuTrackingObserver = std::function<void(bool began)>;
  using MenuHandler = std::function<void(const std::string& id)>;

  explicit WindowManager(EventLoop& loop);
  ~WindowManager();

  Result<std::shared_ptr<Window>> create(WindowConfig config);
  std::shared_ptr<Window> get(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> all() const;  // in the order of creation

  void set_event_handler(EventHandler handler);
  // Installs the backend (none: windows are records only). Windows made earlier are created on it
  // then, and those already visible are shown.
  void set_backend(std::shared_ptr<WindowBackend> backend);
  // The desktop's own changes: updates the record and sends the window events (CloseRequested;
  // Focused; Moved and/or Resized) without calling the backend. Any thread.
  void desktop_changed(const std::string& label, const DesktopChange& change);
  // Whether a focus request is granted at once (the simulated desktop, the default) or only asked
  // of the desktop, whose Focused change then sets the record (a real desktop: a window has the
  // focus only when the desktop says so, and a window nobody sees never has it).
  void set_focus_granted_on_request(bool granted);

  Theme theme() const;
  // The system appearance changed: every window gets a ThemeChanged event.
  void set_theme(Theme theme);

  // ---- displays: the first is the primary one
  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  void set_monitors(std::vector<Monitor> monitors);

  // ---- input
  // Global monitors see clicks outside this application's windows, local ones clicks inside them.
  void add_mouse_down_monitor(bool global, MouseMonitor monitor);
  void add_menu_tracking_observer(MenuTrackingObserver observer);
  bool has_input_monitors() const;
  // A mouse-down at a physical screen point, as the user would click. A menu that is open closes
  // after the monitors have seen the click.
  void mouse_down(ScreenPoint point);
  // A native popup menu opened or closed, and the item the user chose in it.
  void desktop_menu_tracking(bool began);
  void desktop_menu_chosen(const std::string& id);
  ScreenPoint mouse_location() const;
  bool responds_to_prevents_activation() const;
  void set_responds_to_prevents_activation(bool responds);  // an older system lacks the selector

  // ---- popup menus: their choice goes to the menu handler (the application's menu events)
  void set_menu_handler(MenuHandler handler);
  Result<> popup_menu(const Window& over, std::vector<MenuItem> items);
  std::optional<PoppedMenu> last_popup() const;
  bool menu_open() const;
  // The next popup menu picks this item and closes at once.
  void choose_in_next_popup(std::string id);
  // The next native drag ends with the window's top-left at this physical point.
  void end_next_drag_at(ScreenPoint point);

 private:
  std::shared_ptr<Window::Core> core_;
};

}  // namespace corvale::host
