/*
 * Opens the desktop library on demand and wraps the functions of its entry table in plain
 * callables. Both go through load_for_display on every call, so a call without a named display
 * answers nothing and leaves the library unopened.
 */
#include "native/desktop_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "util/log.h"
#include "util/process.h"

namespace corvale::native {
namespace {

constexpr const char* kLibrary = "libcorvale_desktop.so";

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

const DesktopEntry* load() {
  // The static runs its lambda once and keeps a null result too: a failed load is logged once and
  // not tried again.
  static const DesktopEntry* entry = []() -> const DesktopEntry* {
    auto exe = process::current_executable();
    // When the program's own path is unknown, the bare file name leaves the search to the dynamic
    // loader.
    const auto path = (exe ? exe->parent_path() / "lib" / kLibrary : std::filesystem::path(kLibrary)).string();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      log::get("corvale::native::desktop_library")->error("The desktop library cannot be loaded: {}", ::dlerror());
      return nullptr;
    }
    auto* get = reinterpret_cast<const DesktopEntry* (*)()>(::dlsym(handle, "corvale_desktop_entry"));
    if (!get) {
      log::get("corvale::native::desktop_library")->error("The desktop library cannot be loaded: {}", ::dlerror());
      return nullptr;
    }
    return get();
  }();
  return entry;
}

const DesktopEntry* load_for_display() { return display_named() ? load() : nullptr; }

}  // namespace

DesktopOpener desktop_opener() {
  return []() -> std::unique_ptr<DesktopSession> {
    const auto* entry = load_for_display();
    return entry ? entry->open_desktop() : nullptr;
  };
}

AlertDialog launch_alert() {
  return [](const Alert& alert) -> std::optional<bool> {
    const auto* entry = load_for_display();
    return entry ? entry->show_launch_alert(alert) : std::nullopt;
  };
}

}  // namespace corvale::native
