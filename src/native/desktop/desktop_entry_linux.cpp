// The desktop library's entry point (native/desktop_library.h).
#include "native/desktop_library.h"
#include "native/desktop/launch_alert.h"

// C linkage keeps the symbol's name unmangled for a lookup by name; the table is static, so the
// pointer outlives the call.
extern "C" __attribute__((visibility("default"))) const corvale::native::DesktopEntry* corvale_desktop_entry() {
  static const corvale::native::DesktopEntry entry{&corvale::native::open_desktop,
                                                   &corvale::native::show_launch_alert};
  return &entry;
}
