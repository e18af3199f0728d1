#pragma once
// A fresh simulated desktop and pasteboard for one test, with a manual clock under the polling
// loops of the accessibility code and the sleeps of the insertion code, so that deadlines pass
// without waiting. Puts the system clock back afterwards.
#include <cstdint>

#include "delivery/clipboard.h"
#include "delivery/focus_target.h"
#include "native/desktop_sim.h"
#include "native/pasteboard.h"
#include "util/clock.h"

namespace corvale::testing {

class SimDesktopScope {
 public:
  SimDesktopScope() {
    desktop().reset();
    native::sim_pasteboard().reset();
    native::install_desktop_facilities({});
    focus_target::set_clock(&clock);
    clipboard::set_clock(&clock);
  }
  ~SimDesktopScope() {
    focus_target::set_clock(nullptr);
    clipboard::set_clock(nullptr);
    desktop().reset();
    native::sim_pasteboard().reset();
  }
  SimDesktopScope(const SimDesktopScope&) = delete;
  SimDesktopScope& operator=(const SimDesktopScope&) = delete;

  static native::SimDesktop& desktop() { return native::SimDesktop::instance(); }

  // Another application, frontmost, with one focused field in a window of its own.
  native::AxElement chart_field(std::string value = "", native::AxRange selection = {}, int32_t pid = 4242,
                                std::string role = "AXTextArea") {
    return desktop().focus_new_field("Chart", "com.example.chart", pid, role, value, selection);
  }

  util::ManualClock clock;
};

}  // namespace corvale::testing
