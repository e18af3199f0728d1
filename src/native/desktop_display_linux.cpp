#include <cstdlib>
#include <filesystem>
#include <string>

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "native/desktop_display.h"
#include "util/process.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace corvale::native {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The windows are drawn in software (the pages' web views never composite), so nothing in this
// process needs OpenGL; opening it loads the driver and its LLVM, some 20 MB. GDK would probe GLX
// at display open and WebKit EGL for the DMA-BUF renderer and the render node it hands to the web
// process. Anything the user has set stays. Answers whether GDK_GL was ours: GDK reads it only at
// display open, and the programs we start (the browser) should not inherit it.
bool keep_gl_out() {
  const bool own_gdk_gl = !std::getenv("GDK_GL");
  if (own_gdk_gl) ::setenv("GDK_GL", "disable", 1);
  // These two stay for WebKit's own helpers, but not for the programs we start.
  process::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Without a render node "/dev/null" stands for none: WebKit only asks EGL when this is empty.
  std::string node = "/dev/null";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("renderD") && (node == "/dev/null" || e.path().string() < node)) node = e.path().string();
  }
  process::set_own_environment("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str());
  return own_gdk_gl;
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
  const bool own_gdk_gl = keep_gl_out();
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (own_gdk_gl) ::unsetenv("GDK_GL");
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
