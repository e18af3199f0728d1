#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <malloc.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/app.h"
#include "host/bridge.h"
#include "host/capability.h"
#include "native/desktop/desktop_windows.h"
#include "native/launcher.h"
#include "util/fs.h"
#include "util/log.h"

namespace corvale::native {
namespace {

// The time a window asks for the focus with. A request from the tray or the bridge carries no X
// event, and window managers that prevent focus stealing refuse one made "now" (GDK_CURRENT_TIME):
// the window would only blink in the taskbar. The server's current time is the moment the
// clinician asked, since they just did.
guint32 user_time(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}


auto logger() { return log::get("corvale::native::desktop::desktop_windows_linux"); }

int to_logical(int physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }
int to_physical(int logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

class GtkWindows;

struct NativeWindow {
  GtkWindows* owner;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool focusable = true;
  bool transparent = false;
  std::array<uint8_t, 4> opaque_background{};
  bool closing = false;  // destroyed by us: its signals say nothing more
  // Where the window is to stand, logical pixels: most window managers place a window as they like
  // when it maps and honour a move only once it is on screen, so every map moves it here again.
  std::optional<std::pair<int, int>> place;
  // Configures still held back while a window just shown is put in its place: the window manager's
  // own placement comes first, and the program must not take it for where the window stands.
  int placing = 0;
  // The page of a window made hidden, loaded when the window is first shown: the overlays are
  // hidden most of the day, and a page not loaded costs the web process nothing.
  std::optional<std::string> pending_url;
  // A page that ends soon after it was reloaded waits before the next reload, longer each time:
  // a web process that cannot start would otherwise be started again as fast as it fails.
  // None before the first: the clock counts from boot, and a start soon after it is no reload.
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  std::chrono::seconds reload_delay{0};
  guint reload_source = 0;
  ~NativeWindow() {
    if (reload_source) g_source_remove(reload_source);
  }
};

// See-through only where a compositor blends it; on a bare X server the alpha channel is ignored
// and a transparent window would show as a black box.
void paint_background(NativeWindow& n) {
  if (!n.transparent) return;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(n.window));
  const auto& c = n.opaque_background;
  GdkRGBA bg{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, composited ? 0.0 : 1.0};
  webkit_web_view_set_background_color(n.view, &bg);
}

// Clicks anywhere on the X display, also in other applications' windows, without grabbing
// anything: XInput 2 raw button presses on the root window, read on a connection of our own from
// the main loop. Each becomes WindowManager::mouse_down at the pointer's place, where the
// outside-click monitor of the overlay judges it.
class RawClickWatch {
 public:
  static std::unique_ptr<RawClickWatch> start(host::App& app) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XFlush(display);
    auto watch = std::unique_ptr<RawClickWatch>(new RawClickWatch(app, display, opcode));
    watch->source_ = g_unix_fd_add(ConnectionNumber(display), G_IO_IN, &RawClickWatch::readable, watch.get());
    return watch;
  }
  ~RawClickWatch() {
    if (source_) g_source_remove(source_);
    XCloseDisplay(display_);
  }

 private:
  RawClickWatch(host::App& app, Display* display, int opcode) : app_(app), display_(display), opcode_(opcode) {}

  static gboolean readable(gint, GIOCondition condition, gpointer p) {
    auto* self = static_cast<RawClickWatch*>(p);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }
    while (XPending(self->display_) > 0) {
      XEvent ev;
      XNextEvent(self->display_, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != self->opcode_) continue;
      if (!XGetEventData(self->display_, &ev.xcookie)) continue;
      bool press = false;
      if (ev.xcookie.evtype == XI_RawButtonPress) {
        const int button = static_cast<XIRawEvent*>(ev.xcookie.data)->detail;
        press = button < 4 || button > 7;  // 4 to 7 are the scroll wheel's steps
      }
      XFreeEventData(self->display_, &ev.xcookie);
      if (!press) continue;
      ::Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned int buttons = 0;
      if (XQueryPointer(self->display_, DefaultRootWindow(self->display_), &root, &child, &x, &y, &wx, &wy,
                        &buttons))
        self->app_.windows().mouse_down(host::ScreenPoint{x, y});
    }
    return G_SOURCE_CONTINUE;
  }

  host::App& app_;
  Display* display_;
  int opcode_;
  guint source_ = 0;
};

class GtkWindows final : public GtkWindowBackend, public std::enable_shared_from_this<GtkWindows> {
 public:
  explicit GtkWindows(host::App& app) : app_(app) {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) clicks_ = RawClickWatch::start(app);
    if (GdkScreen* screen = gdk_screen_get_default())
      composited_handler_ = g_signal_connect(screen, "composited-changed",
                                             G_CALLBACK(+[](GdkScreen*, gpointer p) {
                                               for (auto& [label, n] : static_cast<GtkWindows*>(p)->windows_)
                                                 paint_background(*n);
                                             }),
                                             this);
  }
  ~GtkWindows() override {
    if (composited_handler_)
      if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, composited_handler_);
    close_all_now();
  }

  void create(host::Window& w) override {
    on_main(w, [](GtkWindows& self, host::Window& win) { self.create_now(win); });
  }
  void show(host::Window& w) override {
    on_main(w, [](GtkWindows& self, host::Window& win) {
      if (auto* n = self.find(win.label())) {
        if (n->pending_url) {
          webkit_web_view_load_uri(n->view, n->pending_url->c_str());
          n->pending_url.reset();
        }
        if (n->place && !gtk_widget_get_mapped(n->window)) n->placing = 5;
        const bool accessory = self.app_.activation_policy() == host::ActivationPolicy::Accessory;
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(n->window), accessory || !n->focusable);
        if (n->focusable) {
          gtk_widget_show_all(n->window);
        } else {
          // Shown without taking the focus: the overlay never steals the clinician's field.
          gtk_window_set_focus_on_map(GTK_WINDOW(n->window), FALSE);
          gtk_widget_show_all(n->window);
        }
      }
    });
  }
  void hide(host::Window& w) override {
    on_main(w, [](GtkWindows& self, host::Window& win) {
      if (auto* n = self.find(win.label())) gtk_widget_hide(n->window);
    });
  }
  void focus(host::Window& w) override {
    on_main(w, [](GtkWindows& self, host::Window& win) {
      auto* n = self.find(win.label());
      if (!n || !n->focusable) return;
      gtk_widget_show_all(n->window);
      gtk_window_present_with_time(GTK_WINDOW(n->window), user_time(n->window));
    });
  }
  void move(host::Window& w, int x, int y) override {
    on_main(w, [x, y](GtkWindows& self, host::Window& win) {
      if (auto* n = self.find(win.label())) {
        const double s = win.scale_factor();
        n->place = std::pair{to_logical(x, s), to_logical(y, s)};
        gtk_window_move(GTK_WINDOW(n->window), n->place->first, n->place->second);
      }
    });
  }
  void resize(host::Window& w, int width, int height) override {
    on_main(w, [width, height](GtkWindows& self, host::Window& win) {
      if (auto* n = self.find(win.label())) {
        const double s = win.scale_factor();
        if (!win.config().resizable)
          gtk_widget_set_size_request(GTK_WIDGET(n->view), to_logical(width, s), to_logical(height, s));
        gtk_window_resize(GTK_WINDOW(n->window), to_logical(width, s), to_logical(height, s));
      }
    });
  }
  void set_title(host::Window& w, const std::string& title) override {
    on_main(w, [title](GtkWindows& self, host::Window& win) {
      if (auto* n = self.find(win.label())) gtk_window_set_title(GTK_WINDOW(n->window), title.c_str());
    });
  }
  void destroy(host::Window& w) override {
    on_main(w, [](GtkWindows& self, host::Window& win) {
      auto it = self.windows_.find(win.label());
      if (it == self.windows_.end()) return;
      auto native = std::move(it->second);
      self.windows_.erase(it);
      native->closing = true;
      gtk_widget_destroy(native->window);
    });
  }

  void close_all() override { close_all_now(); }

  std::optional<Result<>> popup_menu(host::Window& w, const std::vector<host::MenuItem>& items) override {
    if (!app_.on_main_thread()) {
      // The menu opens on the main thread; what goes wrong there is only logged.
      if (!app_.post([weak = weak_from_this(), window = w.shared_from_this(), items] {
            if (auto self = weak.lock())
              if (auto r = self->popup_menu(*window, items); r && !*r)
                logger()->warn("Could not open the menu: {}", r->error().message);
          }))
        return fail("The main thread is no longer running.");
      return Result<>{};
    }
    auto* n = find(w.label());
    if (!n) return fail("Window {} is not on the desktop", w.label());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "corvale-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "corvale-id"));
                         if (id) static_cast<GtkWindows*>(p)->app_.windows().desktop_menu_chosen(id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), n->window, nullptr);
    // The menu lives until it closes; "deactivate" comes before the chosen item's "activate",
    // so the menu is let go only once the main loop is idle again.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer p) {
                       static_cast<GtkWindows*>(p)->app_.windows().desktop_menu_tracking(false);
                       g_idle_add(+[](gpointer m) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(m));
                         return G_SOURCE_REMOVE;
                       },
                                  shell);
                     }),
                     this);
    app_.windows().desktop_menu_tracking(true);
    // The click that asked for the menu reached the page, not GTK: the menu gets a press of its
    // own to take the pointer with, at the pointer's place over the window.
    GdkEvent* trigger = nullptr;
    GdkWindow* gdk = gtk_widget_get_window(n->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(n->window)));
    if (gdk && pointer) {
      trigger = gdk_event_new(GDK_BUTTON_PRESS);
      trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
      trigger->button.send_event = TRUE;
      trigger->button.time = user_time(n->window);
      trigger->button.button = 1;
      gdk_window_get_device_position_double(gdk, pointer, &trigger->button.x, &trigger->button.y, nullptr);
      gdk_device_get_position_double(pointer, nullptr, &trigger->button.x_root, &trigger->button.y_root);
      gdk_event_set_device(trigger, pointer);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    if (trigger) gdk_event_free(trigger);
    if (!gtk_widget_get_visible(menu)) {
      // GTK could not take the pointer for it: nothing is open.
      app_.windows().desktop_menu_tracking(false);
      gtk_widget_destroy(menu);
      return fail("The menu could not be opened");
    }
    return Result<>{};
  }

  std::optional<Result<>> drag(host::Window& w) override {
    auto* n = find(w.label());
    if (!n) return fail("Window {} is not on the desktop", w.label());
    GdkDisplay* display = gtk_widget_get_display(n->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(n->window));
    if (!pointer || !root) return fail("No pointer to drag the window with");
    auto held = [pointer, root] {
      GdkModifierType mask{};
      gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
      return (mask & GDK_BUTTON1_MASK) != 0;
    };
    if (!held()) return Result<>{};  // released before the drag began: it stays where it was
    n->placing = 0;  // where the clinician drags it is where it stands
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(n->window), 1, x, y, user_time(n->window));
    // The window manager moves the window while the button is held; the drag ends with it.
    struct Wait {
      GMainLoop* loop;
      std::function<bool()> held;
      std::chrono::steady_clock::time_point limit;
    } wait{g_main_loop_new(nullptr, FALSE), held, std::chrono::steady_clock::now() + std::chrono::minutes(2)};
    g_timeout_add(25, +[](gpointer p) -> gboolean {
      auto* wt = static_cast<Wait*>(p);
      if (wt->held() && std::chrono::steady_clock::now() < wt->limit) return G_SOURCE_CONTINUE;
      g_main_loop_quit(wt->loop);
      return G_SOURCE_REMOVE;
    },
                  &wait);
    g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    // Read while the window is on screen (an unmapped one tells only what GTK last asked for):
    // a window the clinician dragged comes back where they left it.
    if (auto* dragged = find(w.label())) {
      int at_x = 0, at_y = 0;
      gtk_window_get_position(GTK_WINDOW(dragged->window), &at_x, &at_y);
      dragged->place = std::pair{at_x, at_y};
    }
    return Result<>{};
  }

  host::App& app() { return app_; }

 private:
  template <class F>
  void on_main(host::Window& w, F fn) {
    auto window = w.shared_from_this();
    if (app_.on_main_thread()) {
      fn(*this, *window);
      return;
    }
    // A job dropped at exit only loses a change to a window that is about to go.
    (void)app_.post([weak = weak_from_this(), window, fn]() {
      if (auto self = weak.lock()) fn(*self, *window);
    });
  }

  NativeWindow* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void close_all_now() {
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, n] : windows) {
      n->closing = true;
      gtk_widget_destroy(n->window);
    }
    if (context_) {
      g_object_unref(context_);
      context_ = nullptr;
    }
  }

  WebKitWebContext* web_context() {
    if (context_) return context_;
    auto data = app_.data_dir();
    if (data) {
      auto base = *data / "webview";
      auto made = util::create_private_dir(base);
      if (made) made = util::create_private_dir(base / "data");
      if (made) made = util::create_private_dir(base / "cache");
      if (made) {
        auto* manager = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                                        "base-cache-directory", (base / "cache").c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
      } else {
        logger()->error("Cannot keep the pages' website data: {}", made.error().message);
      }
    }
    // Without a folder of its own, nothing the pages store outlives the launch.
    if (!context_) {
      auto* manager = webkit_website_data_manager_new_ephemeral();
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      g_object_unref(manager);
    }
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context_;
  }

  // Every window's page runs in one web process: a view made after the first is related to one
  // already open, and WebKit puts related views in the same process (and their settings).
  WebKitWebView* new_view() {
    for (auto& [label, n] : windows_)
      if (n->view) return WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(n->view));
    return WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context()));
  }

  void create_now(host::Window& w) {
    if (find(w.label()) || w.is_destroyed()) return;
    auto native = std::make_unique<NativeWindow>();
    native->owner = this;
    native->label = w.label();
    native->focusable = w.config().focusable;
    GtkWindow* win = make_window(w, *native);
    WebKitWebView* view = make_view(w, *native);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    watch_window(win, native.get());
    watch_view(view, native.get());
    load_page(w, *native);
    windows_.emplace(w.label(), std::move(native));
  }

  // The top-level window as the record asks for it: size, place, decorations, focus, theme.
  static GtkWindow* make_window(const host::Window& w, NativeWindow& native) {
    const auto& c = w.config();
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    native.window = GTK_WIDGET(win);
    gtk_window_set_title(win, w.title().c_str());
    const auto g = w.geometry();
    const double s = w.scale_factor();
    gtk_window_set_default_size(win, to_logical(g.width, s), to_logical(g.height, s));
    if (c.min_width > 0 || c.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = c.min_width;
      hints.min_height = c.min_height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (w.has_position()) {
      native.place = std::pair{to_logical(g.x, s), to_logical(g.y, s)};
      gtk_window_move(win, native.place->first, native.place->second);
    }
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_keep_above(win, c.always_on_top);
    if (c.visible_on_all_workspaces) gtk_window_stick(win);
    gtk_window_set_accept_focus(win, c.focusable);
    gtk_window_set_focus_on_map(win, c.focusable && c.focus);
    if (!c.focusable) {
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (c.theme == host::Theme::Dark)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win));
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(win), rgba);
      gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
      native.transparent = true;
      native.opaque_background = c.opaque_background;
    }
    return win;
  }

  // The window's web view, set up for our pages and painted before its page is.
  WebKitWebView* make_view(const host::Window& w, NativeWindow& native) {
    const auto& c = w.config();
    const auto g = w.geometry();
    const double s = w.scale_factor();
    auto* view = new_view();
    native.view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The pages are forms and text: painted in software they need no GL surfaces in either process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // Painted before the page has; a transparent window keeps its see-through background.
    GdkRGBA bg{c.background[0] / 255.0, c.background[1] / 255.0, c.background[2] / 255.0,
               c.transparent ? 0.0 : c.background[3] / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    paint_background(native);
    // A window that cannot be resized is as large as its content asks; the page asks nothing.
    if (!c.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), to_logical(g.width, s), to_logical(g.height, s));
    return view;
  }

  // What the desktop does to the window, told to the window manager of the App.
  static void watch_window(GtkWindow* win, NativeWindow* n) {
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       auto* nw = static_cast<NativeWindow*>(p);
                       nw->owner->app().windows().desktop_changed(
                           nw->label, host::DesktopChange{.kind = host::DesktopChange::Kind::CloseRequested});
                       return TRUE;  // the window-event handler decides
                     }),
                     n);
    auto focus_changed = +[](GtkWidget*, GdkEventFocus* ev, gpointer p) -> gboolean {
      auto* nw = static_cast<NativeWindow*>(p);
      if (!nw->closing)
        nw->owner->app().windows().desktop_changed(
            nw->label, host::DesktopChange{.kind = host::DesktopChange::Kind::Focused, .focused = ev->in != 0});
      return FALSE;
    };
    g_signal_connect(win, "focus-in-event", G_CALLBACK(focus_changed), n);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(focus_changed), n);
    auto configured = +[](GtkWidget* widget, GdkEventConfigure*, gpointer p) -> gboolean {
      auto* nw = static_cast<NativeWindow*>(p);
      if (nw->closing) return FALSE;
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
      gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
      if (nw->placing > 0 && nw->place) {
        if (std::pair{x, y} == *nw->place) {
          nw->placing = 0;
        } else if (--nw->placing > 0) {
          return FALSE;  // a window manager that never honours the move is believed after a few
        }
      }
      const double scale = gtk_widget_get_scale_factor(widget);
      host::Geometry g{to_physical(x, scale), to_physical(y, scale), to_physical(width, scale),
                       to_physical(height, scale)};
      nw->owner->app().windows().desktop_changed(
          nw->label, host::DesktopChange{.kind = host::DesktopChange::Kind::Configured, .geometry = g});
      return FALSE;
    };
    g_signal_connect(win, "configure-event", G_CALLBACK(configured), n);
    auto mapped = +[](GtkWidget* widget, GdkEvent*, gpointer p) -> gboolean {
      auto* nw = static_cast<NativeWindow*>(p);
      if (!nw->closing && nw->place) gtk_window_move(GTK_WINDOW(widget), nw->place->first, nw->place->second);
      return FALSE;
    };
    g_signal_connect(win, "map-event", G_CALLBACK(mapped), n);
    auto state_changed = +[](GtkWidget*, GdkEventWindowState* ev, gpointer p) -> gboolean {
      auto* nw = static_cast<NativeWindow*>(p);
      if (nw->closing) return FALSE;
      const auto state = ev->new_window_state;
      nw->owner->app().windows().desktop_changed(
          nw->label, host::DesktopChange{.kind = host::DesktopChange::Kind::State,
                                         .maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0,
                                         .minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0});
      return FALSE;
    };
    g_signal_connect(win, "window-state-event", G_CALLBACK(state_changed), n);
    // Zoom keys and ctrl+wheel stay with the page at its one size.
    g_signal_connect(win, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer) -> gboolean {
                       if (!(ev->state & GDK_CONTROL_MASK)) return FALSE;
                       switch (ev->keyval) {
                         case GDK_KEY_plus:
                         case GDK_KEY_equal:
                         case GDK_KEY_minus:
                         case GDK_KEY_0:
                         case GDK_KEY_KP_Add:
                         case GDK_KEY_KP_Subtract:
                         case GDK_KEY_KP_0: return TRUE;
                         default: return FALSE;
                       }
                     }),
                     nullptr);
  }

  // The page's requests we refuse or answer, and its web process ending.
  static void watch_view(WebKitWebView* view, NativeWindow* n) {
    g_signal_connect(view, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* ev, gpointer) -> gboolean {
                       return (ev->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindows::decide_policy), n);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                       auto* nw = static_cast<NativeWindow*>(p);
                       if (event != WEBKIT_LOAD_FINISHED || nw->owner->start_trimmed_) return;
                       // Start-up leaves freed memory in malloc's arenas (the set-up threads', the
                       // pages' first answers) that nothing would use again: give it back once.
                       nw->owner->start_trimmed_ = true;
                       malloc_trim(0);
                     }),
                     n);
    g_signal_connect(view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                       webkit_permission_request_deny(request);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no page opens windows of its own
                     }),
                     nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkWindows::page_ended), n);
  }

  static void page_ended(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* nw = static_cast<NativeWindow*>(p);
    // A page not loaded yet loads when its window is first shown.
    if (nw->closing || nw->pending_url || nw->reload_source) return;
    const auto now = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    nw->reload_delay = nw->last_reload && now - *nw->last_reload < seconds(30)
                           ? std::min(std::max(nw->reload_delay * 2, seconds(1)), seconds(60))
                           : seconds(0);
    if (nw->reload_delay == seconds(0)) {
      logger()->error("The page of window {} ended ({}); reloading it", nw->label, static_cast<int>(reason));
      nw->last_reload = now;
      webkit_web_view_reload(v);
      return;
    }
    logger()->error("The page of window {} ended ({}) again; reloading it in {} s", nw->label, static_cast<int>(reason),
                    nw->reload_delay.count());
    nw->reload_source = g_timeout_add_seconds(
        static_cast<guint>(nw->reload_delay.count()),
        +[](gpointer q) -> gboolean {
          auto* w = static_cast<NativeWindow*>(q);
          w->reload_source = 0;
          w->last_reload = std::chrono::steady_clock::now();
          webkit_web_view_reload(w->view);
          return G_SOURCE_REMOVE;
        },
        nw);
  }

  // Loads the page now, or when the window is first shown if it is made hidden.
  void load_page(host::Window& w, NativeWindow& native) {
    const auto& c = w.config();
    auto* view = native.view;
    if (auto url = app_.window_url(w)) {
      if (c.visible || w.is_visible())
        webkit_web_view_load_uri(view, url->c_str());
      else
        native.pending_url = std::move(*url);
    } else {
      logger()->error("Window {} has no address to load: the bridge is not running", w.label());
    }
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer p) {
    auto* nw = static_cast<NativeWindow*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    host::App& app = nw->owner->app();
    const std::string origin = app.bridge() ? app.bridge()->origin() : std::string();
    if (!origin.empty() && (uri == origin || uri.starts_with(origin + "/") || uri.starts_with(origin + "?") ||
                            uri.starts_with(origin + "#")))
      return FALSE;  // the bridge's own pages load as usual
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return TRUE;
    const auto& capability = app.context().capability;
    if (!capability || !host::url_in_scope(capability->opener_scope, uri)) {
      logger()->warn("A link outside the opener's scope was not followed");
      return TRUE;
    }
    auto launcher = app.try_state<Launcher>();
    if (!launcher) return TRUE;
    if (auto r = launcher->open_url(uri); !r) logger()->error("Cannot open the link: {}", r.error().message);
    return TRUE;
  }

  host::App& app_;
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;  // main thread only
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<RawClickWatch> clicks_;
  gulong composited_handler_ = 0;
  bool start_trimmed_ = false;  // main thread only
};

void read_monitors(host::App& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  std::vector<host::Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    const int scale = gdk_monitor_get_scale_factor(m);
    host::Monitor mon{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                      static_cast<double>(scale)};
    if (m == primary)
      monitors.insert(monitors.begin(), mon);
    else
      monitors.push_back(mon);
  }
  if (!monitors.empty()) app.windows().set_monitors(std::move(monitors));
}

}  // namespace

std::shared_ptr<GtkWindowBackend> make_gtk_window_backend(host::App& app) { return std::make_shared<GtkWindows>(app); }

void follow_gdk_monitors(host::App& app) {
  read_monitors(app);
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  auto changed = +[](GdkDisplay*, GdkMonitor*, gpointer p) { read_monitors(*static_cast<host::App*>(p)); };
  g_signal_connect(display, "monitor-added", G_CALLBACK(changed), &app);
  g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), &app);
}

}  // namespace corvale::native
