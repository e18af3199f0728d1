#include <cstdlib>

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "native/desktop_display.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace corvale::native {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::optional<DisplayKind> open_display_once() {
  DisplayKind kind;
  if (set("DISPLAY")) {
    XInitThreads();
    gdk_set_allowed_backends("x11");
    kind = DisplayKind::X11;
  } else if (set("WAYLAND_DISPLAY")) {
    gdk_set_allowed_backends("wayland");
    kind = DisplayKind::Wayland;
  } else {
    return std::nullopt;
  }
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (!opened) return std::nullopt;
  return kind;
}

}  // namespace

std::optional<DisplayKind> open_display() {
  static const std::optional<DisplayKind> opened = open_display_once();
  return opened;
}

std::string x11_display_name() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return gdk_display_get_name(display);
#endif
  return {};
}

}  // namespace corvale::native
