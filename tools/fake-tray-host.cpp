// The fake tray host as a program: owns org.kde.StatusNotifierWatcher on the session bus and
// prints one JSON line per registered item and per change of it; a line "click ID" on standard
// input clicks that dbusmenu item of the last registered item. Runs until SIGINT or SIGTERM.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/fake_tray_host.h"

int main() {
  std::mutex out;
  corvale::fakes::FakeTrayHost host([&](const std::string& line) {
    std::lock_guard l(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!host.wait_ready()) {
    std::fprintf(stderr, "fake-tray-host: cannot own org.kde.StatusNotifierWatcher on the session bus\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("click ")) {
      try {
        host.click(std::stoi(line.substr(6)));
      } catch (const std::exception&) {
        std::fprintf(stderr, "fake-tray-host: not an item id: %s\n", line.c_str());
      }
    }
  }
  // Without more input it still serves the panel's side until it is stopped.
  for (;;) pause();
}
