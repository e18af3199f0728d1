#include <cstdlib>
#include <filesystem>
#include <string>

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "native/desktop/desktop_display.h"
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

// The windows are drawn in software (the pages' web views never composite), so nothing needs
// OpenGL; opening it loads the driver and its LLVM, some 20-30 MB a process. GDK would probe GLX at
// display open (here and in WebKit's helpers, which are GTK programs too), WebKit EGL for the
// DMA-BUF renderer and the render node it hands to the web process, and the web process will not
// start without an EGL display: it is given one from our vendor, which has no configurations
// (lib/corvale_egl_no_gl.json beside the program). All of it stays for WebKit's helpers but not
// for the programs we start (the browser), and anything the user has set stays.
void keep_gl_out() {
  process::set_own_environment("GDK_GL", "disable");
  process::set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // Without a render node "/dev/null" stands for none: WebKit only asks EGL when this is empty.
  std::string node = "/dev/null";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("renderD") && (node == "/dev/null" || e.path().string() < node)) node = e.path().string();
  }
  process::set_own_environment("WEBKIT_WEB_RENDER_DEVICE_FILE", node.c_str());
  if (set("__EGL_VENDOR_LIBRARY_FILENAMES") || set("__EGL_VENDOR_LIBRARY_DIRS")) return;
  if (auto exe = process::current_executable()) {
    const auto vendor = exe->parent_path() / "lib" / "corvale_egl_no_gl.json";
    // The variable is a list separated by colons: a folder with one in its name cannot be named.
    if (std::filesystem::exists(vendor, ec) && vendor.string().find(':') == std::string::npos)
      process::set_own_environment("__EGL_VENDOR_LIBRARY_FILENAMES", vendor.c_str());
  }
}

// The pages' scripts run in JavaScriptCore's interpreter: its compilers and the code they make
// cost the web process 10-30 MB (more once the signed-in pages and the overlay have run), and our
// pages (forms and text) start no slower without them.
// No memory that is both writable and executable is left in the process that shows patient data.
void keep_jit_out() { process::set_own_environment("JSC_useJIT", "0"); }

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
  keep_gl_out();
  keep_jit_out();
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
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
